/*
 * Sends public chat lines (code 226) through a server fixture and checks what the sender and the
 * recipient get back. Each table row pairs a configuration with one line from alice and runs on a
 * fresh server; the two later tests change the word list between lines and make the recipient
 * unwritable. With blocking on, which is the default, a listed word turns delivery into a warning
 * for the sender; with BlockVulgarWords=0 the line is delivered first and the warning follows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_client.h"

namespace korvane::testing {
namespace {

using Lines = std::vector<std::string>;

// The built-in warning text with alice filled in, expected where a row sets no
// VulgarWarningMessage.
const std::string kWarning = "126 System alice, do not use vulgar words on public please.\r\n";

struct ChatCase {
  std::string_view name;
  std::string_view config;
  std::string_view line;  // sent by alice; bob is online, carol is not
  Lines atBob;
  Lines atAlice;
  // True when the warning text cannot be formatted: Send returns false and alice's connection is
  // closed.
  bool fails = false;
};

// A faulty VulgarWarningMessage matters once a warning is due: "%d" fails the command for "bad"
// but goes unnoticed for "good". Without blocking, bob has his line before the failure.
const ChatCase kChatCases[] = {
    {"clean", "[VulgarWords]\n1=bad\n", "226 bob hello there", {"126 alice hello there\r\n"}, {}},
    {"blocked", "[VulgarWords]\n1=bad\n", "226 bob Badminton today", {}, {kWarning}},
    {"passed then warned",
     "[General]\nBlockVulgarWords=0\n[VulgarWords]\n1=bad\n",
     "226 bob Badminton today",
     {"126 alice Badminton today\r\n", kWarning},
     {}},
    {"not online", "[VulgarWords]\n1=bad\n", "226 carol bad word", {}, {}},
    {"no space", "[VulgarWords]\n1=bad\n", "226 bob", {}, {}},
    {"empty entries", "[VulgarWords]\n1=\n2\n", "226 bob anything", {"126 alice anything\r\n"}, {}},
    {"second word blocks",
     "[VulgarWords]\n1=bad\n2=worse\n",
     "226 bob it got WORSE",
     {},
     {kWarning}},
    {"one warning for two words",
     "[General]\nBlockVulgarWords=0\n[VulgarWords]\n1=bad\n2=worse\n",
     "226 bob bad and worse",
     {"126 alice bad and worse\r\n", kWarning},
     {}},
    {"two words, clean",
     "[VulgarWords]\n1=bad\n2=worse\n",
     "226 bob  fine",
     {"126 alice  fine\r\n"},
     {}},
    {"text without placeholder",
     "[General]\nVulgarWarningMessage=Mind your words\n[VulgarWords]\n1=bad\n",
     "226 bob bad",
     {},
     {"126 System Mind your words\r\n"}},
    {"percent sign",
     "[General]\nVulgarWarningMessage=100%% clean, %s\n[VulgarWords]\n1=bad\n",
     "226 bob bad",
     {},
     {"126 System 100% clean, alice\r\n"}},
    {"bad format, blocking",
     "[General]\nVulgarWarningMessage=%d words\n[VulgarWords]\n1=bad\n",
     "226 bob bad",
     {},
     {},
     true},
    {"bad format, not blocking",
     "[General]\nBlockVulgarWords=0\nVulgarWarningMessage=%s %s\n[VulgarWords]\n1=bad\n",
     "226 bob bad",
     {"126 alice bad\r\n"},
     {},
     true},
    {"bad format unused",
     "[General]\nVulgarWarningMessage=%d\n[VulgarWords]\n1=bad\n",
     "226 bob good",
     {"126 alice good\r\n"},
     {}},
};

TEST(PublicChat, FilterInBothModes) {
  for (const ChatCase& c : kChatCases) {
    ServerFixture fx(c.config);
    auto& alice = fx.Online("alice");
    auto& bob = fx.Online("bob");
    // Status 4 keeps carol in the table but out of reach, so a listed word sent to her brings no
    // warning either.
    fx.Online("carol", 4);
    EXPECT_EQ(fx.Send(alice, c.line), !c.fails) << c.name;
    EXPECT_EQ(bob.Lines(), c.atBob) << c.name;
    EXPECT_EQ(alice.Lines(), c.atAlice) << c.name;
    EXPECT_EQ(alice.Closed(), c.fails) << c.name;
  }
}

TEST(PublicChat, TheWordListIsReadForEveryLine) {
  ServerFixture fx("[VulgarWords]\n1=bad\n");
  auto& alice = fx.Online("alice");
  auto& bob = fx.Online("bob");
  EXPECT_TRUE(fx.Send(alice, "226 bob so rude"));
  // The file changes under the running server; the text that passed a moment ago is now blocked,
  // so bob ends with one line.
  fx.WriteConfig("[VulgarWords]\n1=bad\n2=rude\n");
  EXPECT_TRUE(fx.Send(alice, "226 bob so rude"));
  EXPECT_EQ(bob.Lines(), (Lines{"126 alice so rude\r\n"}));
  EXPECT_EQ(alice.Lines(), (Lines{kWarning}));
}

TEST(PublicChat, ARecipientThatCannotBeWrittenDoesNotFailTheSender) {
  ServerFixture fx("[General]\nBlockVulgarWords=0\n[VulgarWords]\n1=bad\n");
  auto& alice = fx.Online("alice");
  auto& bob = fx.Online("bob");
  bob.conn->Disconnect();
  auto ghost = std::make_shared<TUsersHistory>();
  ghost->Nick = "ghost";
  ghost->Status = 0;
  fx.ctx().UsersTable.Append(ghost);
  for (std::string_view line : {"226 bob bad", "226 ghost bad"}) {
    EXPECT_TRUE(fx.Send(alice, line)) << line;
  }
  EXPECT_FALSE(alice.Closed());
  // Both lines hold the listed word, yet no warning comes: without a delivery alice hears nothing.
  EXPECT_EQ(alice.Output(), "");
}

}  // namespace
}  // namespace korvane::testing
