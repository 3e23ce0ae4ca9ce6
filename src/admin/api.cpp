/*
 * Answers admin HTTP requests from what AdminView, the history and the health tracker report.
 * Handle checks the body size, then sends /v1 paths through the token check in V1 and serves
 * metrics, health and the dashboard's files without a token. Replies are built whole in memory,
 * except the users list, which a stream writes page by page. The health tracker is shared with the
 * server's ticker, so its methods take a lock.
 */
#include "admin/api.h"

#include <cctype>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "admin/metrics.h"
#include "admin/prometheus.h"

namespace korvane::admin {

namespace {

using Json = nlohmann::json;

// Nicks and texts are 8-bit: bytes that are not UTF-8 are shown replaced, never refused.
std::string Dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

HttpResponse JsonResponse(const Json& json, int status = 200) {
  HttpResponse response;
  response.status = status;
  response.body = Dump(json);
  response.body += '\n';
  return response;
}

HttpResponse MethodNotAllowed(std::string_view allow) {
  HttpResponse response = AdminApi::Error(405, "method not allowed");
  response.allow = allow;
  return response;
}

// A text that goes into a "128 System <text>" line: one line, of a size a client takes.
bool LineSafe(std::string_view text) {
  if (text.size() > kMaxNoticeBytes) return false;
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// The body as a JSON object, or nullopt when it is not one.
std::optional<Json> ObjectBody(std::string_view body) {
  // With exceptions off, bad JSON comes back as a discarded value, which is tested before anything
  // reads it. Valid JSON of another kind, such as an array, is refused too.
  Json json = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  return json;
}

// An offline entry gets only its nick, address and disconnect time; the other fields describe a
// live connection.
Json UserJson(const UserEntry& u, bool offline) {
  Json json = {{"nick", u.nick}, {"address", u.address}};
  if (offline) {
    json["disconnected_at"] = u.disconnectedAt;
    return json;
  }
  json["client_id"] = u.clientId;
  json["status"] = u.status;
  json["status_message"] = u.statusMessage;
  json["connected_at"] = u.connectedAt;
  return json;
}

// {"online": [...], "offline_entries": N[, "offline": [...]]}, a page of the table at a time.
class UsersStream : public BodyStream {
 public:
  UsersStream(AdminView& view, bool withOffline) : view_(view), withOffline_(withOffline) {}

  // Appends one piece of the document per call and returns false only once the closing brace has
  // gone out. A page that ends its list also writes the closing bracket and what follows it, so
  // even an empty table gives valid JSON.
  bool Next(std::string& out) override {
    switch (phase_) {
      case Phase::kStart:
        out += "{\"online\":[";
        phase_ = Phase::kOnline;
        return true;
      case Phase::kOnline:
      case Phase::kOffline: {
        const bool offline = phase_ == Phase::kOffline;
        std::optional<std::size_t> next;
        // Nothing is held between calls, so users may come and go between two pages.
        const auto page = view_.Users(offline, from_, kUsersPage, next);
        for (const UserEntry& user : page) {
          // The flag outlives the page, so the comma between the last user of one page and the
          // first of the next is not lost.
          if (!first_) out += ',';
          first_ = false;
          out += Dump(UserJson(user, offline));
        }
        if (next) {
          from_ = *next;
          return true;
        }
        out += ']';
        if (offline) {
          out += "}\n";
          phase_ = Phase::kDone;
          return true;
        }
        out += ",\"offline_entries\":" + std::to_string(view_.OfflineEntries());
        if (withOffline_) {
          out += ",\"offline\":[";
          phase_ = Phase::kOffline;
          // The offline list is paged from its own start, and its first entry takes no comma.
          from_ = 0;
          first_ = true;
        } else {
          out += "}\n";
          phase_ = Phase::kDone;
        }
        return true;
      }
      case Phase::kDone:
        return false;
    }
    return false;
  }

 private:
  enum class Phase { kStart, kOnline, kOffline, kDone };
  AdminView& view_;
  const bool withOffline_;
  Phase phase_ = Phase::kStart;
  std::size_t from_ = 0;
  bool first_ = true;
};

// Gives UTC in the form the user times have: 0 becomes 1970-01-01T00:00:00Z.
std::string IsoTime(int64_t unixSeconds) {
  const auto t = static_cast<time_t>(unixSeconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

// The suffixes are compared with case, so "A.HTML" falls through to the plain binary type.
std::string_view ContentTypeOf(std::string_view name) {
  const auto ends = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// The first entry with the name decides: "offline=0&offline=1" is false, and so is a bare
// "offline", whose value is empty.
bool WantsFlag(const HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.query) {
    if (key == name) return value == "1" || value == "true" || value == "yes";
  }
  return false;
}

}  // namespace

// Keeps the order and any repeated keys, and drops empty parts: "a=1&&b=x%20y+z&c" gives a with
// "1", b with "x y z" and c with an empty value.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto decode = [](std::string_view text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '+') {
        result += ' ';
      } else if (c == '%' && i + 2 < text.size() &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        result += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        // Skips the two hex digits; the loop's own step skips the percent sign. A percent sign
        // without two hex digits after it stays as it is, so "100%" comes through unchanged.
        i += 2;
      } else {
        result += c;
      }
    }
    return result;
  };
  while (!query.empty()) {
    const auto amp = query.find('&');
    // The text is split before it is decoded, so an escaped %26 or %3D stays inside its key or
    // value.
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    out.emplace_back(decode(part.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : decode(part.substr(eq + 1)));
  }
  return out;
}

// Rebuilds the list from this round's beats. A beat with the same name, turns and waiting flag
// keeps its old change time; a new or changed one starts at now, and one no longer reported is
// forgotten. With turns at 7 seen at 0 s and again at 5 s, the change time stays 0 s. Extra calls
// therefore do no harm, and both the ticker and the health page may make them.
void HealthTracker::Observe(const std::vector<Beat>& beats, TimePoint now) {
  std::lock_guard lock(mutex_);
  std::vector<Seen> next;
  next.reserve(beats.size());
  for (const Beat& beat : beats) {
    Seen seen{beat.name, beat.turns, beat.waiting, now};
    for (const Seen& old : seen_) {
      if (old.name == beat.name && old.turns == beat.turns && old.waiting == beat.waiting) {
        seen.changed = old.changed;
      }
    }
    next.push_back(std::move(seen));
  }
  seen_ = std::move(next);
}

std::optional<std::string> HealthTracker::Stuck(TimePoint now) const {
  std::lock_guard lock(mutex_);
  for (const Seen& seen : seen_) {
    // A waiting beat is never stuck. The others must be past the limit, not just at it, and the
    // first in the reported order is named.
    if (!seen.waiting && now - seen.changed > stale_) return seen.name;
  }
  return std::nullopt;
}

AdminApi::AdminApi(AdminView& view, TokenFile* token, History& history, HealthTracker& health,
                   std::string version, std::string uiDir)
    : view_(view),
      token_(token),
      history_(history),
      health_(health),
      version_(std::move(version)),
      uiDir_(std::move(uiDir)) {}

HttpResponse AdminApi::Error(int status, std::string_view message) {
  return JsonResponse(Json{{"error", std::string(message)}}, status);
}

HttpResponse AdminApi::Handle(const HttpRequest& request) {
  // Comes before the routing, so it holds for every path, and before the token check.
  if (request.body.size() > kMaxBodyBytes) return Error(413, "the body is over 64 KiB");
  const std::string_view path = request.path;
  // A bare "/v1" goes the same way, so it meets the token check instead of being looked up as a
  // dashboard file.
  if (path.rfind("/v1/", 0) == 0 || path == "/v1") return V1(request);
  const bool get = request.method == "GET" || request.method == "HEAD";
  if (path == "/metrics") {
    if (!get) return MethodNotAllowed("GET");
    HttpResponse response;
    response.contentType = kMetricsContentType;
    response.body = RenderMetrics(view_.ReadCounts(), ReadProcessStats(), version_);
    return response;
  }
  if (path == "/healthz") {
    if (!get) return MethodNotAllowed("GET");
    return Health();
  }
  if (!get) {
    // A path that could name a dashboard file gets 405 and a deeper one 404: POST to "/x" is a
    // wrong method, POST to "/x/y" a wrong path.
    return path == "/" || path.find('/', 1) == std::string_view::npos ? MethodNotAllowed("GET")
                                                                       : Error(404, "no such path");
  }
  return Static(path == "/" ? std::string_view("/index.html") : path);
}

HttpResponse AdminApi::Health() {
  const auto now = std::chrono::steady_clock::now();
  // Takes fresh beats instead of relying on the ticker's last round, so a loop that has just
  // turned again is reported healthy at once.
  health_.Observe(view_.Beats(), now);
  HttpResponse response;
  response.contentType = "text/plain; charset=utf-8";
  if (const auto stuck = health_.Stuck(now)) {
    response.status = 503;
    response.body = *stuck + " has not turned lately\n";
    return response;
  }
  response.body = "ok\n";
  return response;
}

HttpResponse AdminApi::Static(std::string_view path) {
  // Only plain names in the dashboard's own folder: no sub-folders, no dot files.
  if (path.empty() || path[0] != '/') return Error(404, "no such path");
  const std::string_view name = path.substr(1);
  // Every refused name gets the same 404 as a file that is not there. An empty folder setting
  // turns the dashboard off; without that test the path would start at the root folder.
  if (uiDir_.empty() || name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name[0] == '.') {
    return Error(404, "no such path");
  }
  std::ifstream file(uiDir_ + "/" + std::string(name), std::ios::binary);
  if (!file) return Error(404, "no such path");
  HttpResponse response;
  response.contentType = ContentTypeOf(name);
  // The file is read anew for each request, so a replaced dashboard file shows without a restart.
  response.body.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return response;
}

HttpResponse AdminApi::V1(const HttpRequest& request) {
  // A server without a token file refuses all of /v1 with 403, whatever the request carries; 401
  // is kept for a token that does not match. Both tests stay ahead of the routes, so no route runs
  // without them.
  if (token_ == nullptr) return Error(403, "no AdminTokenFile is configured");
  if (!token_->Accepts(request.authorization)) return Error(401, "a valid bearer token is needed");
  // Cuts off "/v1/". For the three-character "/v1", substr(4) would throw, so the start is clipped
  // to the length; the route is then empty and ends in the 404 at the bottom.
  const std::string_view route = std::string_view(request.path).substr(
      std::min<std::size_t>(request.path.size(), 4));
  const bool get = request.method == "GET" || request.method == "HEAD";
  const bool post = request.method == "POST";

  if (route == "users") {
    if (!get) return MethodNotAllowed("GET");
    HttpResponse response;
    // The stream keeps a reference to the view and reads it after this method has returned, so the
    // view must outlive the response.
    response.stream = std::make_unique<UsersStream>(view_, WantsFlag(request, "offline"));
    return response;
  }
  if (route == "channels") {
    if (!get) return MethodNotAllowed("GET");
    Json list = Json::array();
    for (const ChannelEntry& c : view_.Channels()) {
      list.push_back({{"name", c.name}, {"mode", c.mode}, {"entries", c.entries}, {"online", c.online}});
    }
    return JsonResponse(Json{{"channels", std::move(list)}});
  }
  if (route == "stored") {
    if (!get) return MethodNotAllowed("GET");
    const StoredSummary stored = view_.Stored();
    Json list = Json::array();
    for (const StoredRecipient& r : stored.recipients) {
      // An empty due time is sent as null, so a client need not tell an empty string from a date.
      list.push_back({{"recipient", r.recipient},
                      {"count", r.count},
                      {"next_due", r.nextDue.empty() ? Json(nullptr) : Json(r.nextDue)}});
    }
    return JsonResponse(Json{{"count", stored.count}, {"recipients", std::move(list)}});
  }
  if (route == "kick") {
    if (!post) return MethodNotAllowed("POST");
    const auto body = ObjectBody(request.body);
    if (!body) return Error(400, "the body is not a JSON object");
    const auto nick = body->find("nick");
    // The order matters: get_ref throws on a value that is not a string, so the type is tested
    // first.
    if (nick == body->end() || !nick->is_string() || nick->get_ref<const std::string&>().empty()) {
      return Error(400, "\"nick\" must be a non-empty string");
    }
    std::string reason;
    // A null reason counts as none. A reason of the wrong type or with a line break is refused
    // before Kick runs, so a bad request closes nobody.
    if (const auto it = body->find("reason"); it != body->end() && !it->is_null()) {
      if (!it->is_string()) return Error(400, "\"reason\" must be a string");
      reason = it->get<std::string>();
      if (!LineSafe(reason)) return Error(400, "\"reason\" holds CR, LF or NUL, or is over 1000 bytes");
    }
    // One nick may have several connections, so the reply carries a count; zero becomes a 404.
    const std::size_t closed = view_.Kick(nick->get<std::string>(), reason);
    if (closed == 0) return Error(404, "nobody online has that nick");
    return JsonResponse(Json{{"closed", closed}});
  }
  if (route == "notice") {
    if (!post) return MethodNotAllowed("POST");
    const auto body = ObjectBody(request.body);
    if (!body) return Error(400, "the body is not a JSON object");
    const auto text = body->find("text");
    if (text == body->end() || !text->is_string()) return Error(400, "\"text\" must be a string");
    // Refers to the string inside the parsed body, which must live until Notice has returned.
    const std::string& value = text->get_ref<const std::string&>();
    if (!LineSafe(value)) return Error(400, "\"text\" holds CR, LF or NUL, or is over 1000 bytes");
    // Reaching nobody is no error here, unlike with kick: the reply is 200 with a count of 0.
    return JsonResponse(Json{{"sent", view_.Notice(value)}});
  }
  if (route == "sweep") {
    if (!post) return MethodNotAllowed("POST");
    // Any request body is ignored, as the sweep takes no arguments.
    return JsonResponse(Json{{"closed", view_.Sweep()}});
  }
  if (route == "config") {
    if (!get) return MethodNotAllowed("GET");
    const ConfigReport report = view_.Config();
    // In the order --check-config prints them.
    nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    for (const ConfigSetting& s : report.settings) {
      settings[s.key] = {{"value", s.value}, {"source", s.source}};
    }
    nlohmann::ordered_json body = {{"settings", std::move(settings)}, {"warnings", report.warnings}};
    HttpResponse response;
    // JsonResponse takes the plain json type, which sorts its keys, so going through it would lose
    // the order. The dump is done here with the same replacing of bytes that are not UTF-8.
    response.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    return response;
  }
  if (route == "history") {
    if (!get) return MethodNotAllowed("GET");
    Json samples = Json::array();
    // Readings are added only by the ticker of a server with a listener, so the list starts empty
    // after each start.
    for (const HistorySample& s : history_.Samples()) {
      samples.push_back({{"time", IsoTime(s.unixSeconds)},
                         {"connections", s.connections},
                         {"users_online", s.usersOnline},
                         {"lines_sent_per_second", s.linesSentPerSecond},
                         {"commands_per_second", s.commandsPerSecond},
                         {"logins_per_minute", s.loginsPerMinute},
                         {"refused_logins_per_minute", s.refusedLoginsPerMinute},
                         {"limit_events_per_minute", s.limitEventsPerMinute}});
    }
    return JsonResponse(Json{{"interval_seconds", kHistoryInterval.count()},
                             {"samples", std::move(samples)}});
  }
  // Unknown routes end here after the token check, so a caller without a token gets 401 or 403 for
  // them and cannot tell which routes exist.
  return Error(404, "no such path");
}

}  // namespace korvane::admin
