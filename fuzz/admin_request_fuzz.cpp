// The admin listener's own request handling: any method, path, query, bearer header and body.
// Input: lines "method", "path?query", "authorization", then the body. Every answer has a status
// of the API's, a JSON body that parses whenever it says JSON, and a stream that ends.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "admin/api.h"
#include "fuzz_check.h"

namespace {

using namespace korvane::admin;

// Splits each input into one request, puts it to two AdminApi objects, one given a token file and
// one given none, and checks both answers. Both draw on the same Fake, whose fixed data holds
// quotes, line breaks and bytes that are not valid UTF-8, so the JSON checks also cover escaping.
// These objects are static and outlive a single input.
class Fake : public AdminView {
 public:
  Counts ReadCounts() override { return {}; }
  std::vector<UserEntry> Users(bool offline, std::size_t from, std::size_t max,
                               std::optional<std::size_t>& next) override {
    // Serves one page and sets next only while entries remain: for online users, from 0 with max
    // 100 gives next = 100, while from 290 gives ten entries and no next. A from past the total
    // gives an empty page.
    std::vector<UserEntry> page;
    const std::size_t total = offline ? 3 : 300;
    for (std::size_t i = from; i < total && page.size() < max; ++i) {
      page.push_back({"nick\xe9" + std::to_string(i), "127.0.0.1", "c\"id", 1, "m\n", "t", "u"});
    }
    next.reset();
    if (from + page.size() < total) next = from + page.size();
    return page;
  }
  std::size_t OfflineEntries() override { return 3; }
  std::vector<ChannelEntry> Channels() override { return {{"#a\xff", 0, 2, 1}}; }
  StoredSummary Stored() override { return {1, {{"bob", 1, ""}}}; }
  std::size_t Kick(const std::string& nick, const std::string&) override { return nick == "bob" ? 1 : 0; }
  std::size_t Notice(const std::string&) override { return 2; }
  std::size_t Sweep() override { return 0; }
  ConfigReport Config() override { return {{{"Port", "5400", "default"}}, {"w\xff"}}; }
  std::vector<Beat> Beats() override { return {{"event loop 0", 1, false}}; }
  void NotifyServiceManager(const std::string&) override {}
};

std::string TokenPath() {
  // The static initializer runs once, so the process creates a single token file; mkstemp puts the
  // real name into the array before it is reopened for writing.
  static const std::string path = [] {
    char name[] = "/tmp/korvane-admin-fuzz-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    std::ofstream(name) << "fuzz-token\n";
    return std::string(name);
  }();
  return path;
}

// Takes the text up to the newline and moves input past it. Without a newline the whole rest is
// the line and input becomes empty, so later fields of a short input are empty too.
std::string_view Line(std::string_view& input) {
  const auto eol = input.find('\n');
  const std::string_view line = input.substr(0, eol);
  input = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Fake view;
  static TokenFile token(TokenPath());
  static History history;
  static HealthTracker health;
  static AdminApi withToken(view, &token, history, health, "fuzz", "");
  static AdminApi withoutToken(view, nullptr, history, health, "fuzz", "");
  static const std::set<int> kStatuses = {200, 400, 401, 403, 404, 405, 413, 503};

  std::string_view input(reinterpret_cast<const char*>(data), size);
  HttpRequest request;
  request.method = std::string(Line(input));
  const std::string_view target = Line(input);
  const auto question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = ParseQuery(target.substr(question + 1));
  request.authorization = std::string(Line(input));
  request.body = std::string(input);

  for (AdminApi* api : {&withToken, &withoutToken}) {
    HttpResponse response = api->Handle(request);
    FUZZ_CHECK(kStatuses.count(response.status) == 1);
    std::string body = response.body;
    if (response.stream) {
      // The cap turns a stream that never ends into a failed check instead of a hang.
      int pieces = 0;
      while (response.stream->Next(body)) FUZZ_CHECK(++pieces < 100000);
    }
    if (response.contentType == "application/json") {
      // With exceptions off, a parse error comes back as a discarded value.
      FUZZ_CHECK(!nlohmann::json::parse(body, nullptr, false).is_discarded());
    }
    if (response.status == 401 || response.status == 403) {
      // rfind from position 0 is a prefix test, so "/v1x" passes as well.
      FUZZ_CHECK(request.path.rfind("/v1", 0) == 0);
    }
  }
  return 0;
}
