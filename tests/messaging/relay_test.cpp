/*
 * Plays relay commands through a server fixture and checks the exact bytes that reach the target,
 * while the sender gets no echo and no error text. One table covers the codes and their argument
 * forms, with a new server per row. The remaining tests cover the choice of target (the sender
 * itself, two records with one nick) and targets that cannot be written, which leave the sender's
 * command successful.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_client.h"

namespace korvane::testing {
namespace {

// alice sends each line; bob is the usual target.
struct RelayCase {
  std::string_view line;
  // Empty both for a quiet miss and for a failed command; the next field tells the two apart.
  std::string_view atBob;  // "" = nothing
  bool fails = false;      // the command fails and alice's connection ends
};

// The order of checks decides the bar rows. "702 carol" succeeds quietly because the lookup misses
// before field 1 is needed, while "702 bob" finds its target and then fails. An empty field in the
// middle is accepted (703 with a||c), an empty last one counts as missing (704 with 1|2|), and
// surplus fields are dropped.
const RelayCase kRelayCases[] = {
    // space form
    {"127 bob hello world", "028 alice hello world\r\n"},
    {"127 bob ", "028 alice \r\n"},
    {"127 bob  hi", "028 alice  hi\r\n"},
    {"127 bob", ""},
    {"127 carol hi", ""},
    {"127 Bob hi", ""},
    {"127  bob hi", ""},
    {"192 bob a b", "191 alice a b\r\n"},
    {"198 bob a", "198 alice a\r\n"},
    {"209 bob a", "208 alice a\r\n"},
    {"225 bob a", "125 alice a\r\n"},
    {"333 bob a", "335 alice a\r\n"},
    {"355 bob a", "356 alice a\r\n"},
    {"376 bob a", "377 alice a\r\n"},
    {"876 bob a|b", "879 alice a|b\r\n"},
    // the two cuttings
    {"245 bob name <a b> <c>", "285 alice name <a b> <c>\r\n"},
    {"245 bob name", "285 alice  <> <>\r\n"},
    {"245 carol name <a> <b>", ""},
    {"878 bob x y z", "874 x y z\r\n"},
    {"878 bob hello", "874  hello\r\n"},
    {"878 bob ", "874  \r\n"},
    // whole form
    {"347 bob", "351 alice\r\n"},
    {"347 bob x", ""},
    {"350 bob", "334 alice\r\n"},
    {"701 bob", "711 alice\r\n"},
    {"873 bob", "877 alice\r\n"},
    {"873 ", ""},
    // bar form: field 0 before the lookup, the others after it
    {"702 bob|x|y", "712 alice|x|\r\n"},
    {"702 bob|", "", true},
    {"702 bob", "", true},
    {"702 carol", ""},
    {"702", "", true},
    {"703 bob|a||c", "713 alice|a||c|\r\n"},
    {"703 bob|a|b", "", true},
    {"703 carol|a", ""},
    {"704 bob|1|2|3|4", "714 alice|1|2|3|\r\n"},
    {"704 bob|1|2|", "", true},
    // 030 to 099
    {"045 bob|hello", "045 alice|hello\r\n"},
    {"045 bob|a|b|", "045 alice|a|b\r\n"},
    {"045 bob", "045 alice\r\n"},
    {"045 bob|", "045 alice\r\n"},
    {"045 bob||", "045 alice\r\n"},
    {"030 bob|x||", "030 alice|x|\r\n"},
    {"099 bob", "099 alice\r\n"},
    {"031 bob hi", ""},
    {"060 carol|x", ""},
};

TEST(Relay, EveryCodeSendsItsLineToTheTargetOnly) {
  for (const RelayCase& c : kRelayCases) {
    ServerFixture fx;
    auto& alice = fx.Online("alice");
    auto& bob = fx.Online("bob");
    // Present in the table with status 4, which the lookup does not accept as online.
    auto& offline = fx.Online("carol", 4);
    EXPECT_EQ(fx.Send(alice, c.line), !c.fails) << c.line;
    EXPECT_EQ(bob.Output(), c.atBob) << c.line;
    EXPECT_EQ(alice.Output(), "") << c.line;
    EXPECT_EQ(offline.Output(), "") << c.line;
    EXPECT_EQ(alice.Closed(), c.fails) << c.line;
  }
}

TEST(Relay, ASenderMayNameItself) {
  ServerFixture fx;
  auto& alice = fx.Online("alice");
  // One code from each argument form: space, whole, the 030 to 099 range and bar.
  for (std::string_view line : {"876 alice hi", "347 alice", "045 alice|x", "702 alice|y"}) {
    EXPECT_TRUE(fx.Send(alice, line));
  }
  EXPECT_EQ(alice.Lines(), (std::vector<std::string>{"879 alice hi\r\n", "351 alice\r\n",
                                                     "045 alice|x\r\n", "712 alice|y|\r\n"}));
}

TEST(Relay, TheLaterOfTwoMatchingRecordsIsTheTarget) {
  ServerFixture fx;
  auto& alice = fx.Online("alice");
  auto& first = fx.Online("bob");
  auto& second = fx.Online("bob");
  EXPECT_TRUE(fx.Send(alice, "127 bob hi"));
  EXPECT_EQ(first.Output(), "");
  EXPECT_EQ(second.Output(), "028 alice hi\r\n");
}

// A target whose write fails is closed; the sender's command still succeeds, whatever the code.
TEST(Relay, AFailedWriteToTheTargetNeverFailsTheSender) {
  ServerFixture fx;
  auto& alice = fx.Online("alice");
  auto& bob = fx.Online("bob");
  bob.conn->Disconnect();  // still online in the table, but no longer takes lines
  // One sender serves all nine lines, so a failure that closed alice would also show in the lines
  // after it.
  for (std::string_view line :
       {"127 bob a", "192 bob a", "245 bob w <a> <b>", "347 bob", "376 bob a", "702 bob|a",
        "703 bob|a|b|c", "878 bob w r", "050 bob|a"}) {
    EXPECT_TRUE(fx.Send(alice, line)) << line;
  }
  EXPECT_FALSE(alice.Closed());
  EXPECT_EQ(alice.Output(), "");
}

// An online record whose connection object is gone (376 checks for it, the others fail the write).
TEST(Relay, ATargetWithoutAConnectionIsSkippedQuietly) {
  ServerFixture fx;
  auto& alice = fx.Online("alice");
  // Appended by hand with no connection attached; status 1 still makes it count as online.
  auto ghost = std::make_shared<TUsersHistory>();
  ghost->Nick = "ghost";
  ghost->Status = 1;
  fx.ctx().UsersTable.Append(ghost);
  EXPECT_TRUE(fx.Send(alice, "376 ghost hi"));
  EXPECT_TRUE(fx.Send(alice, "127 ghost hi"));
  EXPECT_FALSE(alice.Closed());
}

}  // namespace
}  // namespace korvane::testing
