// A raw TCP client: sends bytes, reads CR LF lines with a deadline. The one line client of the
// end-to-end tests and the soak (the load tool drives its many connections from epoll loops of its
// own, bench/load/net.h).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::testing {

using namespace std::chrono_literals;

class LineClient {
 public:
  LineClient() = default;
  explicit LineClient(int port) { Connect(port); }
  ~LineClient();
  LineClient(LineClient&& other) noexcept;
  LineClient& operator=(LineClient&& other) noexcept;
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool Connect(int port, int timeoutMs = 5000);
  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Send(std::string_view bytes);
  // Sends text + CR LF.
  void SendLine(std::string_view text) { Send(std::string(text) + "\r\n"); }
  // The next line with its CR LF, or nullopt at the deadline or the end of the stream. The
  // minute's keep-alive ("000") is passed over unless asked for: it comes at any moment of a test.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 3000ms);
  void ShowKeepAlives() { showKeepAlives_ = true; }
  // Lines until none arrives for `quiet`.
  std::vector<std::string> ReadAvailable(std::chrono::milliseconds quiet = 300ms);
  // True when the server ends the stream (reset or EOF) within the timeout; unread lines are
  // dropped.
  bool WaitClosed(std::chrono::milliseconds timeout = 3000ms);
  // Resets the connection (SO_LINGER 0: RST instead of FIN, whatever is unread or unsent) or
  // closes it.
  void Reset();
  void Close();
  // Ends our side: the server still sends what it owes, then ends the stream.
  void ShutdownWrite();
  bool eof() const { return eof_; }

  // For a client that must keep reading while it sends, so that neither side can block the
  // other: every whole line (without its CR LF, keep-alives included) goes to onLine.
  using LineFn = std::function<void(std::string_view line)>;
  // Sends all of data within the timeout (false when it could not, or once *abort is set),
  // handing lines that arrive meanwhile to onLine.
  bool SendReading(std::string_view data, const LineFn& onLine,
                   std::chrono::milliseconds timeout = 20000ms,
                   const std::atomic<bool>* abort = nullptr);
  // Waits up to timeout for input and hands every whole line to onLine; false at the end of the
  // stream or on an error.
  bool Poll(std::chrono::milliseconds timeout, const LineFn& onLine);

 private:
  // Reads more bytes into buffer_; false at the deadline or end of stream.
  bool Fill(std::chrono::steady_clock::time_point deadline);
  // Reads what is there now, without waiting, and hands the whole lines to onLine.
  bool Pump(const LineFn& onLine);
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
  bool showKeepAlives_ = false;
};

}  // namespace korvane::testing
