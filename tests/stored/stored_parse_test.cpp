/*
 * Checks how ParseStoredMessage turns the argument text of a store command into a message, given
 * the nick of the sender. A table of argument texts runs through one loop that expects a filled
 * message, an empty optional or a CommandError, and a separate test covers a sender field longer
 * than a nick can be. The calls share only constants, so rows can be added or reordered freely.
 */
#include "stored/stored_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane::testing {
namespace {

const TDateTime kExpire = EncodeDateTime(2030, 12, 31, 23, 59, 59);
// Lies after kExpire, so the timed row also shows that a delivery time later than the expiry is
// accepted.
const TDateTime kDeliver = EncodeDateTime(2031, 1, 1, 8, 0, 0);
// 43 characters including the closing blank; the row that is cut to 255 derives its expected text
// length from this size.
const std::string kImmediateHead = "alice bob 30-12-1899 x 31-12-2030 23:59:59 ";

// In order: a message is returned, an empty optional is returned, CommandError is thrown.
enum class Outcome { kStored, kDropped, kFails };

struct Case {
  const char* name;
  std::string args;
  Outcome outcome;
  // This default and those below describe the plain immediate message. Fields are filled in order,
  // so a row that changes only the text must still spell out recipient, deliver and expire. Rows
  // that are dropped or fail never have them compared.
  std::string recipient = "bob";
  // Zero is 30-12-1899 at midnight, the date that marks immediate delivery; noon of that day as an
  // expiry is therefore 0.5.
  TDateTime deliver = 0;
  TDateTime expire = kExpire;
  std::string text = "Hello there";
};

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

TEST(ParseStoredMessage, ArgumentTexts) {
  const std::string longText = Repeat('t', 300);
  const std::string longRecipient = Repeat('r', 30);
  // The cut to 255 leaves 255 - 43 = 212 of the 300 text characters. With a recipient of 240 it
  // falls after "30-12-18", so the date itself is broken and the parse fails.
  const Case cases[] = {
      {"immediate; its time field is never read", kImmediateHead + "Hello there", Outcome::kStored},
      {"immediate with an empty time field",
       "alice bob 30-12-1899  31-12-2030 23:59:59 Hello there", Outcome::kStored},
      {"timed", "alice bob 01-01-2031 08:00:00 31-12-2030 23:59:59 Hello there", Outcome::kStored,
       "bob", kDeliver},
      {"blanks inside and around the text stay", kImmediateHead + " two  blanks ", Outcome::kStored,
       "bob", 0, kExpire, " two  blanks "},
      {"one blank after the expire time: empty text", kImmediateHead, Outcome::kStored, "bob", 0,
       kExpire, ""},
      {"empty recipient is kept", "alice  30-12-1899 x 31-12-2030 23:59:59 hi", Outcome::kStored,
       "", 0, kExpire, "hi"},
      {"recipient cut to 20", "alice " + longRecipient + " 30-12-1899 x 31-12-2030 23:59:59 hi",
       Outcome::kStored, Repeat('r', 20), 0, kExpire, "hi"},
      {"the whole argument is cut to 255 before the text is taken", kImmediateHead + longText,
       Outcome::kStored, "bob", 0, kExpire, Repeat('t', 255 - kImmediateHead.size())},
      {"expire date 30-12-1899 is an ordinary date",
       "alice bob 30-12-1899 x 30-12-1899 12:00:00 hi", Outcome::kStored, "bob", 0, 0.5, "hi"},

      {"sender is another nick", "bob alice 30-12-1899 x 31-12-2030 23:59:59 hi",
       Outcome::kDropped},
      {"sender differs in letter case", "Alice bob 30-12-1899 x 31-12-2030 23:59:59 hi",
       Outcome::kDropped},
      {"sender dropped before any date is read", "bob alice 99-99-9999 zz 00-00-0000 zz hi",
       Outcome::kDropped},
      {"empty argument text", "", Outcome::kDropped},

      {"no blank after the expire time", "alice bob 30-12-1899 x 31-12-2030 23:59:59",
       Outcome::kFails},
      {"no blank after the immediate date", "alice bob 30-12-1899", Outcome::kFails},
      {"cut to 255 inside the dates",
       "alice " + Repeat('r', 240) +
           " 30-12-1899 x 31-12-2030 "
           "23:59:59 hi",
       Outcome::kFails},
      {"day out of range", "alice bob 32-01-2031 08:00:00 31-12-2030 23:59:59 hi", Outcome::kFails},
      {"29 February of a common year", "alice bob 29-02-2031 08:00:00 31-12-2030 23:59:59 hi",
       Outcome::kFails},
      {"month 13", "alice bob 30-12-1899 x 01-13-2030 23:59:59 hi", Outcome::kFails},
      {"year first", "alice bob 2031-01-01 08:00:00 31-12-2030 23:59:59 hi", Outcome::kFails},
      {"one-digit day", "alice bob 1-01-2031 08:00:00 31-12-2030 23:59:59 hi", Outcome::kFails},
      {"empty deliver date", "alice bob  08:00:00 31-12-2030 23:59:59 hi", Outcome::kFails},
      {"hour 24", "alice bob 01-01-2031 24:00:00 31-12-2030 23:59:59 hi", Outcome::kFails},
      {"no seconds", "alice bob 01-01-2031 08:00 31-12-2030 23:59:59 hi", Outcome::kFails},
      {"one-digit hour", "alice bob 30-12-1899 x 31-12-2030 8:00:00 hi", Outcome::kFails},
      {"minute 60", "alice bob 30-12-1899 x 31-12-2030 23:60:00 hi", Outcome::kFails},
      {"empty deliver time of a timed message", "alice bob 01-01-2031  31-12-2030 23:59:59 hi",
       Outcome::kFails},
      {"tab in place of a blank", "alice bob 30-12-1899 x 31-12-2030\t23:59:59 hi",
       Outcome::kFails},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.outcome == Outcome::kFails) {
      // A throwing row has no result to inspect, so it must leave the loop body before the
      // unguarded parse below.
      EXPECT_THROW(ParseStoredMessage(c.args, "alice"), CommandError);
      continue;
    }
    const auto message = ParseStoredMessage(c.args, "alice");
    if (c.outcome == Outcome::kDropped) {
      EXPECT_FALSE(message.has_value());
      continue;
    }
    // Guards the dereferences that follow; a failure here ends the whole test, leaving later rows
    // unchecked.
    ASSERT_TRUE(message.has_value());
    // Parsing assigns no number, so the Id stays 0.
    EXPECT_EQ(message->Id, 0);
    EXPECT_EQ(message->Sender.str(), "alice");
    EXPECT_EQ(message->Recipient.str(), c.recipient);
    EXPECT_DOUBLE_EQ(message->DeliverTime, c.deliver);
    EXPECT_DOUBLE_EQ(message->ExpireTime, c.expire);
    EXPECT_EQ(message->Text.str(), c.text);
  }
}

// The field holds 23 characters, and its first 20 equal the nick. Compared uncut, it would count
// as another sender and the message would be dropped.
TEST(ParseStoredMessage, SenderFieldIsComparedAfterItsCutTo20) {
  const std::string nick = Repeat('n', 20);
  const auto message =
      ParseStoredMessage(nick + "xyz bob 30-12-1899 x 31-12-2030 23:59:59 hi", nick);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->Sender.str(), nick);
}

}  // namespace
}  // namespace korvane::testing
