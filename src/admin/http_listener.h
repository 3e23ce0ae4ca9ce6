// The HTTP side of the admin listener, over libmicrohttpd: a bounded thread pool, at most
// kMaxAdminConnections at once, a deadline for each request, the size limits; every request is
// handed to the AdminApi.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "admin/api.h"
#include "common/mutex.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace korvane::admin {

class HttpListener {
 public:
  // Binds address:port and starts serving; throws std::runtime_error ("cannot listen on ...").
  HttpListener(AdminApi& api, const std::string& address, int port);
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  int BoundPort() const { return port_; }
  // Shuts down every connection whose request is not complete after kRequestDeadline (the
  // library then closes it). Called about once a second.
  void EndLateRequests();

  // The library's callbacks.
  void Connected(MHD_Connection* connection, int fd);
  void Closed(MHD_Connection* connection);
  void Responding(MHD_Connection* connection);
  void Completed(MHD_Connection* connection);
  AdminApi& api() { return api_; }

 private:
  struct Open {
    int fd = -1;
    std::chrono::steady_clock::time_point since;  // start of the request it waits for
    bool responding = false;
  };
  AdminApi& api_;
  MHD_Daemon* daemon_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  Mutex mutex_;  // leaf lock
  std::map<MHD_Connection*, Open> open_ GUARDED_BY(mutex_);
};

}  // namespace korvane::admin
