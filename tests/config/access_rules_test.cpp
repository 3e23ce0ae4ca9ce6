/*
 * Checks the two pattern matchers and the access decisions built on them. Both matchers are run
 * through tables of pattern, value and verdict, and WildcardMatch is also compared with a small
 * recursive matcher on a large set of short strings. The fixture tests then write a configuration
 * file into a temporary directory and ask a Settings object bound to that path, so a verdict
 * passes through file, parser, list and matcher. Ban and topic entries behave like SideMatch,
 * while nick and exempt entries behave like WildcardMatch, so the same pattern can hit different
 * addresses in different sections.
 */
#include "config/access_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace korvane {
namespace {

// Holds views only, which is fine here because the tables fill them from string literals that live
// as long as the program.
struct MatchCase {
  std::string_view pattern;
  std::string_view value;
  bool match;
};

TEST(SideMatch, ExactWithoutStarSubstringWithStars) {
  const MatchCase cases[] = {
      {"", "", true},
      {"", "x", false},
      {"abc", "abc", true},
      {"abc", "ABC", false},
      {"abc", "abcd", false},
      {"a?c", "abc", false},  // '?' is an ordinary character here
      {"*", "anything", false},
      {"***", "anything", false},
      {"*", "", false},
      {"192.168.*", "192.168.0.7", true},
      {"192.168.*", "10.192.168.1", true},
      {"*192.168.", "10.192.168.1", true},
      {"192*.168.", "10.192.168.1", true},  // stars are removed wherever they stand
      {"192.168.*", "192.169.0.7", false},
      {"*ID*", "myid", false},
      {"*", "*", false},
      {"a*", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SideMatch(c.pattern, c.value), c.match)
        << "\"" << c.pattern << "\" vs \"" << c.value << "\"";
  }
}

// Here the pattern has to cover the whole value, and an empty pattern or value is refused even for
// "*". The row "*aab" against "aaab" needs a restart: from position 0 "aa" fits but 'b' meets 'a',
// and from position 1 the rest fits.
TEST(WildcardMatch, Table) {
  const MatchCase cases[] = {
      {"", "", false},
      {"", "a", false},
      {"*", "", false},
      {"a", "", false},
      {"*", "a", true},
      {"*", "anything at all", true},
      {"**", "x", true},
      {"abc", "abc", true},
      {"abc", "abC", false},
      {"abc", "ab", false},
      {"abc", "abcd", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"???", "abc", true},
      {"???", "ab", false},
      {"a*", "a", true},
      {"a*", "abc", true},
      {"*c", "abc", true},
      {"*c", "abcd", false},
      {"a*c", "abbbc", true},
      {"a*c", "acbc", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXcYb", false},
      {"10.0.0.*", "10.0.0.17", true},
      {"10.0.0.*", "10.0.1.17", false},
      {"*.0.*", "10.0.0.1", true},
      {"client?", "client7", true},
      {"client?", "client", false},
      {"*aab", "aaab", true},
      {"*ab*ab", "abXabYab", true},
      {"*?", "a", true},
      {"*?", "abc", true},
      {"?*", "a", true},
      {"*?a", "aa", true},
      // Traced by hand: '*' enters search mode, '?' takes v[0], 'a' is found at v[1] (rv = 2),
      // the pattern ends with v = 2 < 3, so search resumes at rv: '?' takes v[2], and no 'a' is
      // left. A full matcher accepts it ('*' = "a", '?' = "a", 'a' = "a").
      {"*?a", "aaa", false},
      {"*?b", "abbb", true},  // resumes at v = 2, where "?b" fits again
      {"*?b", "abb", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WildcardMatch(c.pattern, c.value), c.match)
        << "\"" << c.pattern << "\" vs \"" << c.value << "\"";
  }
}

// The usual full matcher, for comparison only.
bool FullMatch(std::string_view p, std::string_view v) {
  // This accepts "" against "", which WildcardMatch refuses. The comparison below does not trip
  // over that because ForEachText never hands out the empty text.
  if (p.empty()) return v.empty();
  // A star either stands for nothing and is dropped, or takes one character and stays. Each call
  // shortens the pattern or the value, so the recursion ends; it can branch heavily, which is
  // affordable only for texts this short.
  if (p[0] == '*') return FullMatch(p.substr(1), v) || (!v.empty() && FullMatch(p, v.substr(1)));
  return !v.empty() && (p[0] == '?' || p[0] == v[0]) && FullMatch(p.substr(1), v.substr(1));
}

// Builds the texts length by length, each level extending the one before, and visits them shortest
// first. The empty text seeds the first level but is not visited itself. With 4 letters up to
// length 5 that gives 4+16+64+256+1024 = 1364 patterns, and with 2 letters up to length 6 it gives
// 126 values.
void ForEachText(std::string_view alphabet, std::size_t maxLen,
                 const std::function<void(const std::string&)>& visit) {
  std::vector<std::string> level{""};
  for (std::size_t len = 1; len <= maxLen; ++len) {
    std::vector<std::string> next;
    for (const auto& prefix : level) {
      for (char c : alphabet) next.push_back(prefix + c);
    }
    // The visits have to come before the move below, which leaves next without usable contents.
    for (const auto& text : next) visit(text);
    level = std::move(next);
  }
}

// Every pattern over {a, b, *, ?} of up to 5 characters against every value over {a, b} of up to
// 6: without "*?" the procedure agrees with a full matcher; with it, it never accepts more.
TEST(WildcardMatch, AgreesWithAFullMatcherUnlessAQuestionMarkFollowsAStar) {
  int quirkRefusals = 0;
  ForEachText("ab*?", 5, [&](const std::string& pattern) {
    // Only the adjacent pair counts, so "**?" is in this group while "?*" and "*a?" must agree
    // with the full matcher exactly.
    const bool quirky = pattern.find("*?") != std::string::npos;
    ForEachText("ab", 6, [&](const std::string& value) {
      const bool ours = WildcardMatch(pattern, value);
      const bool full = FullMatch(pattern, value);
      if (quirky) {
        // The difference may go one way only: a refusal where the full matcher accepts is counted,
        // an acceptance where it refuses is a failure.
        EXPECT_FALSE(ours && !full) << pattern << " vs " << value;
        quirkRefusals += full && !ours;
      } else {
        EXPECT_EQ(ours, full) << pattern << " vs " << value;
      }
    });
  });
  // Shows that the difference really occurs, "*?a" against "aaa" being one case. A change that
  // turned WildcardMatch into a full matcher would fail here, as it would in the table above.
  EXPECT_GT(quirkRefusals, 0);
}

// Owns the strings a subject is made from. Where subject() is called on a temporary Who inside a
// check, the temporary lives until the whole expression ends, so its strings outlast the check.
struct Who {
  std::string nick, clientId, peerIP;
  AccessSubject subject() const { return {nick, clientId, peerIP}; }
};

class AccessRulesTest : public ::testing::Test {
 protected:
  // The name has to be the one ConfigPathFor appends, otherwise settings_ would find no file and
  // answer with its defaults.
  void Write(std::string_view text) { dir_.WriteFile("korvaneServer.conf", text); }

  // Must stay declared before settings_, whose initializer calls dir_.path(); members are
  // constructed in order of declaration.
  testing::TempDir dir_;
  Settings settings_{ConfigPathFor(dir_.path())};
};

// The first half runs with no file at all, the second with the sections present but empty. An
// empty allow list therefore admits nobody, while an empty ban list bans nobody.
TEST_F(AccessRulesTest, EmptyOrMissingSectionsAllowNothingAndBanNobody) {
  const Who alice{"alice", "id1", "10.0.0.1"};
  EXPECT_FALSE(IsBanned(settings_, alice.subject()));
  EXPECT_FALSE(MayChangeTopic(settings_, alice.subject()));
  EXPECT_FALSE(IsNickAllowed(settings_, alice.subject()));
  EXPECT_FALSE(IsIPAllowed(settings_, "10.0.0.1"));
  Write("[Ban]\n[Topic]\n[NickAllow]\n[IPAllow]\n");
  EXPECT_FALSE(IsBanned(settings_, alice.subject()));
  EXPECT_FALSE(IsNickAllowed(settings_, alice.subject()));
  EXPECT_FALSE(IsIPAllowed(settings_, "10.0.0.1"));
}

TEST_F(AccessRulesTest, BanHitsWhenEitherSideMatches) {
  Write(
      "[Ban]\n"
      "1=BadClient|\n"
      "2=nothing-here|192.168.*\n"
      "3=zzz|*\n");
  const struct {
    Who who;
    bool banned;
  } cases[] = {
      {{"a", "BadClient", "1.1.1.1"}, true},
      {{"a", "badclient", "1.1.1.1"}, false},  // no star: exact, case counts
      {{"a", "BadClient2", "1.1.1.1"}, false},
      {{"a", "", "1.1.1.1"}, false},
      {{"a", "x", "192.168.0.7"}, true},
      {{"a", "x", "10.192.168.1"}, true},
      {{"a", "x", "10.0.0.1"}, false},  // a lone '*' address side never matches
      {{"a", "x", ""}, true},           // entry 1's empty address side matches an empty address
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsBanned(settings_, c.who.subject()), c.banned)
        << c.who.clientId << " / " << c.who.peerIP;
  }
}

// An empty side without a star is compared for equality, so it matches an empty client id. The
// first subject is banned although its address differs from the entry's; bob has an id, so only
// the address can hit him.
TEST_F(AccessRulesTest, EmptyClientIdSideBansEveryoneNotLoggedIn) {
  Write("[Ban]\n1=|10.0.0.7\n");
  EXPECT_TRUE(IsBanned(settings_, Who{"", "", "127.0.0.1"}.subject()));
  EXPECT_FALSE(IsBanned(settings_, Who{"bob", "client", "127.0.0.1"}.subject()));
  EXPECT_TRUE(IsBanned(settings_, Who{"bob", "client", "10.0.0.7"}.subject()));
}

TEST_F(AccessRulesTest, TopicRuleReadsTheTopicSectionAndIgnoresTheBanSection) {
  Write("[Ban]\n1=boss|\n[Topic]\n1=*ops*|zzz\n");
  EXPECT_TRUE(MayChangeTopic(settings_, Who{"x", "devops-1", "1.2.3.4"}.subject()));
  EXPECT_FALSE(MayChangeTopic(settings_, Who{"x", "boss", "1.2.3.4"}.subject()));
  EXPECT_FALSE(IsBanned(settings_, Who{"x", "devops-1", "1.2.3.4"}.subject()));
}

// In contrast to a ban, both sides must match here, and each must cover the whole value: "client?"
// takes "client1" but not "client12".
TEST_F(AccessRulesTest, NickAllowNeedsTheExactNickAndBothWildcards) {
  Write(
      "[NickAllow]\n"
      "Bob=client?|10.0.0.*\n"
      "Ann=|10.0.0.1\n"
      "Cy=*|*\n");
  const struct {
    Who who;
    bool allowed;
  } cases[] = {
      {{"Bob", "client1", "10.0.0.9"}, true},   {{"bob", "client1", "10.0.0.9"}, false},
      {{"Bob", "client12", "10.0.0.9"}, false}, {{"Bob", "client1", "10.0.1.9"}, false},
      {{"Ann", "", "10.0.0.1"}, false},  // an empty pattern allows nobody
      {{"Ann", "x", "10.0.0.1"}, false},        {{"Cy", "any", "1.2.3.4"}, true},
      {{"Cy", "", "1.2.3.4"}, false},  // an empty client id never matches
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNickAllowed(settings_, c.who.subject()), c.allowed)
        << c.who.nick << " / " << c.who.clientId << " / " << c.who.peerIP;
  }
}

TEST_F(AccessRulesTest, IPAllowIsExactAndIgnoresLetterCase) {
  Write("[IPAllow]\n1=10.0.0.1\n2=FE80::1\n3=10.0.0.*\n");
  EXPECT_TRUE(IsIPAllowed(settings_, "10.0.0.1"));
  EXPECT_TRUE(IsIPAllowed(settings_, "fe80::1"));
  EXPECT_FALSE(IsIPAllowed(settings_, "10.0.0.12"));
  EXPECT_FALSE(IsIPAllowed(settings_, "10.0.0.2"));  // no wildcards
  EXPECT_FALSE(IsIPAllowed(settings_, "10.0.0.1 "));
  EXPECT_FALSE(IsIPAllowed(settings_, ""));
}

TEST_F(AccessRulesTest, ExemptAddressesAreWholeWildcardMatchesOrThisHostsLoopback) {
  struct Case {
    std::string_view config;
    std::string_view address;
    bool exempt;
  };
  const Case cases[] = {
      {"", "127.0.0.1", true},
      {"", "127.1.2.3", true},
      {"", "10.0.0.1", false},
      {"[General]\nExemptLoopback=0\n", "127.0.0.1", false},
      {"[General]\nExemptLoopback=0\n[Exempt]\n1=127.0.0.1\n", "127.0.0.1", true},
      {"[Exempt]\n1=10.0.0.*\n", "10.0.0.17", true},
      {"[Exempt]\n1=10.0.0.*\n", "110.0.0.17", false},  // the whole address, not a part of it
      {"[Exempt]\n1=10.0.0.?\n", "10.0.0.7", true},
      {"[Exempt]\n1=10.0.0.?\n", "10.0.0.77", false},
      {"[Exempt]\n1=192.168.1.5\n2=*\n", "8.8.8.8", true},
      {"[Exempt]\n1=\n", "8.8.8.8", false},
      {"[Exempt]\n1=127.0.0.*\n[General]\nExemptLoopback=0\n", "128.0.0.1", false},
  };
  for (const Case& c : cases) {
    Write(c.config);
    EXPECT_EQ(IsExemptFromAddressLimit(settings_.Snapshot(), c.address), c.exempt)
        << c.config << " / " << c.address;
  }
}

// "good" and "evil" are equally long, so both versions of the file have the same size and the edit
// cannot be noticed by size alone.
TEST_F(AccessRulesTest, AnEditTakesEffectAtTheNextCheck) {
  const Who eve{"eve", "evil", "1.2.3.4"};
  Write("[Ban]\n1=good|\n");
  EXPECT_FALSE(IsBanned(settings_, eve.subject()));
  Write("[Ban]\n1=evil|\n");
  EXPECT_TRUE(IsBanned(settings_, eve.subject()));
}

}  // namespace
}  // namespace korvane
