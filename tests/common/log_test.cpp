// The log as an attacker meets it: a flood from one host neither hides another host's events nor
// turns the log into dropped-lines notes, and no byte of a client-given field reaches it raw.
#include "common/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/log_capture.h"

namespace korvane::testing {
namespace {

std::size_t Count(const std::vector<std::string>& lines, std::string_view part) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(part) != std::string::npos;
  }));
}

// One test: the budgets are the process's own, so the cases run in an order that leaves each
// the budget it needs (a short flood first, the overall one last).
TEST(ServerLogLimits, AFloodHidesNoOtherHostAndNoByteOfAFieldIsRaw) {
  LogCapture log;
  struct Case {
    const char* name;
    std::string nick;
    const char* logged;
  };
  const Case cases[] = {
      {"C1 bytes", "m\x85\x9b" "2J", "m\\x85\\x9B2J"},
      {"right-to-left override", "ann\xe2\x80\xae" "nimda", "ann\\xE2\\x80\\xAEnimda"},
      {"no-break spaces", "m\xc2\xa0" "from\xc2\xa0" "10.0.0.9", "m\\xC2\\xA0from\\xC2\\xA010.0.0.9"},
      {"control bytes", std::string("a\x1b[2J\0\x7f", 7), "a\\x1B[2J\\x00\\x7F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A client field in quotes, as the login lines write it: its quote and backslash too.
    EXPECT_EQ(EscapeLogText("a\"b\\x41" + c.nick, "\"\\"),
              "a\\x22b\\x5Cx41" + std::string(c.logged));
    Log(LogLevel::kInfo, "refused a login of " + c.nick + " from 127.0.0.1", "127.0.0.1");
    EXPECT_EQ(log.Lines().back(), "refused a login of " + std::string(c.logged) + " from 127.0.0.1");
  }

  // One host floods: it gets its own share, and the other host's line still goes out.
  for (int i = 0; i < 2000; ++i) Log(LogLevel::kInfo, "flood from 10.0.0.1", "10.0.0.1");
  Log(LogLevel::kInfo, "refused a login from 10.0.0.2: banned", "10.0.0.2");
  auto lines = log.Lines();
  EXPECT_LE(Count(lines, "flood from 10.0.0.1"), static_cast<std::size_t>(kLogPerSourceBurst + 1));
  EXPECT_EQ(Count(lines, "refused a login from 10.0.0.2"), 1u);

  // Everything floods at once: the lines use the whole budget, and the notes take none of it and
  // come at most once a second (the flood lasts well under one).
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5000; ++i) Log(LogLevel::kInfo, "flood line", "10.0.1." + std::to_string(i % 250));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  lines = log.Lines();
  const std::size_t flood = Count(lines, "flood line");
  const std::size_t notes = Count(lines, "log lines dropped by the rate limit");
  EXPECT_GE(flood + Count(lines, "flood from") + Count(lines, "refused a login") + 5,
            static_cast<std::size_t>(kLogBurst));
  EXPECT_LE(flood, static_cast<std::size_t>(kLogBurst + kLogPerSecond * (seconds + 1)));
  EXPECT_LE(notes, static_cast<std::size_t>(seconds) + 2) << notes << " notes in " << seconds << " s";
  EXPECT_GT(LogLinesDropped(), 0u);
}

}  // namespace
}  // namespace korvane::testing
