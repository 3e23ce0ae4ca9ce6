/*
 * Bridges libmicrohttpd's C callbacks to AdminApi. The library calls Access several times for a
 * request: first with the headers, then with the pieces of the body, and once more when the body
 * is complete; a Pending hung on the request carries the state between these calls. Queue turns
 * the answer into a library response, copied or streamed. Alongside, the connection callbacks keep
 * a map of open connections, which EndLateRequests scans for late ones. Callbacks run on the
 * library's threads, so the map is used only under mutex_.
 */
#include "admin/http_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <microhttpd.h>

#include "admin/admin_server.h"
#include "common/listen_socket.h"

namespace korvane::admin {

namespace {

// What one request gathers until the library has all of it.
struct Pending {
  HttpRequest request;
  bool bodyTooLarge = false;
};

// A streamed body, with what the last piece left over.
struct StreamState {
  // Belongs to the library's response once that is created, and is deleted through FreeStream.
  std::unique_ptr<BodyStream> stream;
  std::string pending;
  std::size_t offset = 0;
};

// Fills the library's buffer from the current piece and asks the stream for another when that is
// used up. A piece of 20000 bytes with max 16384 goes out as 16384 and then 3616.
ssize_t ReadStream(void* cls, uint64_t, char* buffer, size_t max) {
  auto* state = static_cast<StreamState*>(cls);
  // Loops because Next may return true without appending anything; the library should get data or
  // an end code, not a count of 0.
  while (state->offset >= state->pending.size()) {
    state->pending.clear();
    state->offset = 0;
    bool more = false;
    try {
      more = state->stream->Next(state->pending);
    } catch (const std::exception&) {
      // An exception must not pass through the C library. The status line has already gone out, so
      // the failure can only be shown by breaking off the body.
      return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    // Checks pending too, so that text appended by a call that returned false is still sent; the
    // next call then ends the stream.
    if (!more && state->pending.empty()) return MHD_CONTENT_READER_END_OF_STREAM;
  }
  const std::size_t n = std::min(max, state->pending.size() - state->offset);
  std::memcpy(buffer, state->pending.data() + state->offset, n);
  state->offset += n;
  return static_cast<ssize_t>(n);
}

void FreeStream(void* cls) { delete static_cast<StreamState*>(cls); }

// Takes the response by value, since the stream in it moves to the library. MHD_NO makes the
// library drop the connection.
MHD_Result Queue(MHD_Connection* connection, HttpResponse response) {
  MHD_Response* mhd = nullptr;
  if (response.stream) {
    auto* state = new StreamState{std::move(response.stream), {}, 0};
    // The length is not known in advance, so none is declared to the library.
    mhd = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, &ReadStream, state,
                                            &FreeStream);
    // No response was created to own the state, so it is freed here.
    if (mhd == nullptr) FreeStream(state);
  } else {
    // The library has to copy the body, because response is destroyed on return, before the answer
    // is fully sent.
    mhd = MHD_create_response_from_buffer(response.body.size(), response.body.data(),
                                          MHD_RESPMEM_MUST_COPY);
  }
  if (mhd == nullptr) return MHD_NO;
  MHD_add_response_header(mhd, MHD_HTTP_HEADER_CONTENT_TYPE, response.contentType.c_str());
  MHD_add_response_header(mhd, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(mhd, "X-Content-Type-Options", "nosniff");
  // The dashboard loads nothing from anywhere else.
  MHD_add_response_header(mhd, "Content-Security-Policy",
                          "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
  if (!response.allow.empty()) MHD_add_response_header(mhd, MHD_HTTP_HEADER_ALLOW, response.allow.c_str());
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(response.status), mhd);
  // Gives up only this function's reference; a queued response lives until the library has
  // finished with it. If queueing failed, this frees it and its stream.
  MHD_destroy_response(mhd);
  return queued;
}

MHD_Result CountHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* bytes = static_cast<std::size_t*>(cls);
  *bytes += std::strlen(key) + 4 + (value != nullptr ? std::strlen(value) : 0);  // ": " and CR LF
  return MHD_YES;
}

MHD_Result CollectQuery(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* query = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
  // Parameters after the first 32 are dropped without an error. A parameter without "=" has a null
  // value, stored as "".
  if (query->size() < 32) query->emplace_back(key, value != nullptr ? value : "");
  return MHD_YES;
}

MHD_Result Access(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char* upload, size_t* uploadSize, void** requestState) {
  auto* listener = static_cast<HttpListener*>(cls);
  auto* pending = static_cast<Pending*>(*requestState);
  // The request state is null only on a request's first call, when the headers are in and no body
  // has been handed over. The early refusals below leave Pending in place too; RequestDone deletes
  // it.
  if (pending == nullptr) {
    pending = new Pending;
    *requestState = pending;
    pending->request.method = method;
    pending->request.path = url;
    // The method and path count toward the limit along with the headers.
    std::size_t headerBytes = std::strlen(method) + std::strlen(url) + 12;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &CountHeader, &headerBytes);
    if (headerBytes > kMaxHeaderBytes) {
      listener->Responding(connection);
      return Queue(connection, AdminApi::Error(431, "the request headers are over 8 KiB"));
    }
    if (const char* length =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
      // strtoull reports a number too large for its type only through errno, so errno is cleared
      // first. A declared 65536 passes and 65537 is refused before the body is read. A chunked
      // body declares no length and is caught by the running total below.
      errno = 0;
      const unsigned long long declared = std::strtoull(length, nullptr, 10);
      if (errno != 0 || declared > kMaxBodyBytes) {
        listener->Responding(connection);
        return Queue(connection, AdminApi::Error(413, "the body is over 64 KiB"));
      }
    }
    if (const char* auth =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION)) {
      pending->request.authorization = auth;
    }
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &CollectQuery,
                              &pending->request.query);
    return MHD_YES;
  }
  if (*uploadSize > 0) {
    // With 65000 bytes held, a piece of 1000 would make 66000, over 65536, so it is dropped. Once
    // the flag is set, later pieces are dropped as well, even ones that would fit. Setting
    // uploadSize to 0 tells the library that the piece was consumed.
    if (pending->request.body.size() + *uploadSize > kMaxBodyBytes) {
      pending->bodyTooLarge = true;  // read and dropped, so the answer can still be sent
    } else if (!pending->bodyTooLarge) {
      pending->request.body.append(upload, *uploadSize);
    }
    *uploadSize = 0;
    return MHD_YES;
  }
  // A call without upload data means the request is complete. It is marked before Handle runs, so
  // neither a slow handler nor a long streamed answer is cut off by EndLateRequests.
  listener->Responding(connection);
  if (pending->bodyTooLarge) return Queue(connection, AdminApi::Error(413, "the body is over 64 KiB"));
  HttpResponse response;
  try {
    response = listener->api().Handle(pending->request);
  } catch (const std::exception&) {
    response = AdminApi::Error(500, "internal error");
  }
  return Queue(connection, std::move(response));
}

// Runs when a request ends, whether answered or broken off, so Pending is freed on both paths.
void RequestDone(void* cls, MHD_Connection* connection, void** requestState,
                 MHD_RequestTerminationCode) {
  delete static_cast<Pending*>(*requestState);
  *requestState = nullptr;
  static_cast<HttpListener*>(cls)->Completed(connection);
}

void ConnectionChange(void* cls, MHD_Connection* connection, void**,
                      MHD_ConnectionNotificationCode code) {
  auto* listener = static_cast<HttpListener*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    // A connection stored with -1 is tracked but passed over by EndLateRequests.
    listener->Connected(connection, info != nullptr ? info->connect_fd : -1);
  } else {
    listener->Closed(connection);
  }
}

}  // namespace

HttpListener::HttpListener(AdminApi& api, const std::string& address, int port) : api_(api) {
  listenFd_ = ListenTcp(address, port, static_cast<int>(kMaxAdminConnections), " (AdminListen)", port_);

  // Callbacks may arrive on other threads before this call returns; api_, mutex_ and open_ are
  // already constructed by then. The address and port come from the listening socket passed in,
  // hence the 0 for the port. The connection timeout counts inactivity only, so a client sending a
  // byte now and then would outlast it; EndLateRequests covers that case.
  daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr, &Access, this,
      MHD_OPTION_LISTEN_SOCKET, listenFd_,
      MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(kAdminThreads),
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(kMaxAdminConnections),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(kRequestDeadline.count()),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(kConnectionMemoryBytes),
      MHD_OPTION_NOTIFY_COMPLETED, &RequestDone, this,
      MHD_OPTION_NOTIFY_CONNECTION, &ConnectionChange, this,
      MHD_OPTION_END);
  // The destructor does not run when the constructor throws, so the socket is closed here.
  if (daemon_ == nullptr) {
    ::close(listenFd_);
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) +
                             " (AdminListen): the HTTP server could not start");
  }
}

// Stopping the daemon may still call Completed and Closed. They can use mutex_ and open_, which
// are destroyed only after this body.
HttpListener::~HttpListener() {
  // The library closes the listening socket it was given: closing it again here could close a
  // descriptor another thread has opened meanwhile.
  MHD_stop_daemon(daemon_);
}

void HttpListener::Connected(MHD_Connection* connection, int fd) {
  std::lock_guard lock(mutex_);
  open_[connection] = Open{fd, std::chrono::steady_clock::now(), false};
}

void HttpListener::Closed(MHD_Connection* connection) {
  std::lock_guard lock(mutex_);
  open_.erase(connection);
}

void HttpListener::Responding(MHD_Connection* connection) {
  std::lock_guard lock(mutex_);
  if (auto it = open_.find(connection); it != open_.end()) it->second.responding = true;
}

void HttpListener::Completed(MHD_Connection* connection) {
  std::lock_guard lock(mutex_);
  if (auto it = open_.find(connection); it != open_.end()) {
    // On a connection kept open, the wait for the next request starts now, with a full deadline of
    // its own.
    it->second.responding = false;
    it->second.since = std::chrono::steady_clock::now();
  }
}

void HttpListener::EndLateRequests() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  // Under the lock, so the library cannot close the socket (and its number be reused) meanwhile:
  // its close notice waits for the lock.
  for (auto& [connection, open] : open_) {
    // Entries are not erased here, which would upset the loop; Closed does that when the library
    // reports the close.
    if (!open.responding && open.fd >= 0 && now - open.since > kRequestDeadline) {
      ::shutdown(open.fd, SHUT_RDWR);
    }
  }
}

}  // namespace korvane::admin
