/*
 * Checks how the code at the start of a line is resolved. The table is swept directly, then raw
 * lines go through a fixture connection. A line without a known code draws a single error line and
 * a close, while a known one sent before login is swallowed without a reply and the connection
 * stays open.
 */
#include "app/command_table.h"

#include <gtest/gtest.h>

#include <set>

#include "support/fake_client.h"

namespace korvane::testing {
namespace {

const std::string kVersionError = "128 System Incompatible Korvane client or server version\r\n";

TEST(CommandTable, EveryProtocolCodeIsKnownAndNothingElse) {
  std::set<int> known = {0, 16, 112, 127, 156, 192, 198, 209, 225, 226, 228, 245, 250, 251, 252,
                         325, 333, 347, 350, 355, 376, 467, 468, 469, 650, 651, 701, 702, 703,
                         704, 873, 876, 878};
  for (int code = 30; code <= 99; ++code) known.insert(code);
  for (int code = 0; code < 1000; ++code) {
    EXPECT_EQ(FindCommand(code) != nullptr, known.count(code) == 1) << code;
  }
  EXPECT_TRUE(FindCommand(0)->beforeLogin);
  EXPECT_TRUE(FindCommand(112)->beforeLogin);
  EXPECT_FALSE(FindCommand(127)->beforeLogin);
}

TEST(CommandReader, LinesWithoutAKnownCodeGetTheVersionErrorAndAreClosed) {
  ServerFixture fx;
  for (std::string_view line : {"abc", "12x hello", "1", "", "999 hello", "12", "-12 x"}) {
    auto& user = fx.Connect();
    fx.Send(user, line);
    EXPECT_EQ(user.Output(), kVersionError) << line;
    EXPECT_TRUE(user.Closed()) << line;
  }
}

TEST(CommandReader, KnownCodesBeforeLoginAreIgnored) {
  ServerFixture fx;
  auto& user = fx.Connect();
  // Text glued to the code does no harm: read as a whole number, 0001 would be the unknown code 1,
  // yet it passes.
  for (std::string_view line : {"000", "000x", "0001", "016 2", "127 bob hi", "250 a|b|1|2|3"}) {
    EXPECT_TRUE(fx.Send(user, line));
  }
  EXPECT_EQ(user.Output(), "");
  EXPECT_FALSE(user.Closed());
}

}  // namespace
}  // namespace korvane::testing
