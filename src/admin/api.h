// Everything the admin listener answers, apart from the HTTP library: a request in, a response
// out, so the routes, the token check and the JSON bodies can be tested and fuzzed on their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/admin_view.h"
#include "admin/history.h"
#include "admin/token.h"
#include "admin/tuning.h"
#include "common/mutex.h"

namespace korvane::admin {

constexpr std::size_t kMaxBodyBytes = 64 * 1024;
constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
constexpr std::size_t kMaxNoticeBytes = 1000;

struct HttpRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::string authorization;  // the Authorization header, or ""
  std::string body;
};

// A body made piece by piece (a long listing): Next appends the next piece, false once the body
// is complete (nothing more is appended then).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual bool Next(std::string& out) = 0;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::unique_ptr<BodyStream> stream;  // when set, the body comes from it instead
  std::string allow;                   // the Allow header of a 405
};

// Whether every loop and worker has come round lately.
class HealthTracker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit HealthTracker(std::chrono::steady_clock::duration stale = kHealthStale) : stale_(stale) {}
  void Observe(const std::vector<Beat>& beats, TimePoint now);
  // The name of one that has not come round within the stale time, or nullopt when all have.
  std::optional<std::string> Stuck(TimePoint now) const;

 private:
  struct Seen {
    std::string name;
    uint64_t turns = 0;
    bool waiting = false;
    TimePoint changed;
  };
  const std::chrono::steady_clock::duration stale_;
  mutable Mutex mutex_;  // leaf lock
  std::vector<Seen> seen_ GUARDED_BY(mutex_);
};

// "a=1&b=x%20y" into pairs, percent-decoded ('+' as a space).
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

class AdminApi {
 public:
  // token: null when no AdminTokenFile is set (every /v1/ path is then refused with 403).
  // uiDir: where the dashboard's files are ("" for none).
  AdminApi(AdminView& view, TokenFile* token, History& history, HealthTracker& health,
           std::string version, std::string uiDir);

  HttpResponse Handle(const HttpRequest& request);

  static HttpResponse Error(int status, std::string_view message);

 private:
  HttpResponse V1(const HttpRequest& request);
  HttpResponse Health();
  HttpResponse Static(std::string_view path);

  AdminView& view_;
  TokenFile* token_;
  History& history_;
  HealthTracker& health_;
  std::string version_;
  std::string uiDir_;
};

}  // namespace korvane::admin
