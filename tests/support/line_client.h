// A raw TCP client for end-to-end tests: sends bytes, reads CR LF lines with a deadline.
#pragma once

#include <chrono>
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
  // Resets the connection (SO_LINGER 0) or closes it.
  void Reset();
  void Close();

 private:
  // Reads more bytes into buffer_; false at the deadline or end of stream.
  bool Fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
  bool showKeepAlives_ = false;
};

}  // namespace korvane::testing
