// The store-message argument reader: on any text it returns a message, returns nothing (another
// sender) or throws CommandError, and what it returns agrees with the field steps written out
// again here. A message written in the protocol's shape from valid parts reads back as those
// parts, and its date-times print back as they were written.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/datetime.h"
#include "common/text.h"
#include "fuzz_check.h"
#include "stored/stored_parse.h"

namespace {

using korvane::TDateTime;

// The text up to the first blank, taken with that blank; nothing taken when no blank is left.
std::string Take(std::string& rest) {
  const std::size_t blank = rest.find(' ');
  if (blank == std::string::npos) return {};
  std::string field = rest.substr(0, blank);
  rest.erase(0, blank + 1);
  return field;
}

struct Expected {
  bool refused = false;  // another sender
  bool fails = false;    // a bad date or time
  std::string recipient, text;
  TDateTime deliver = 0, expire = 0;
};

bool TakeDateTime(std::string& rest, TDateTime& out) {
  const auto date = korvane::ParseDate(Take(rest));
  if (!date) return false;
  const auto time = korvane::ParseTime(Take(rest));
  if (!time) return false;
  out = *date + *time;
  return true;
}

Expected Reference(std::string_view args, std::string_view nick) {
  Expected e;
  std::string rest(args.substr(0, 255));
  if (Take(rest).substr(0, 20) != nick) {
    e.refused = true;
    return e;
  }
  e.recipient = Take(rest).substr(0, 20);
  std::string peek = rest;
  if (Take(peek) == "30-12-1899") {
    rest = peek;
    Take(rest);
  } else if (!TakeDateTime(rest, e.deliver)) {
    e.fails = true;
    return e;
  }
  if (!TakeDateTime(rest, e.expire)) {
    e.fails = true;
    return e;
  }
  e.text = rest.substr(0, 254);
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string nick = in.ConsumeRandomLengthString(24);
  const std::string args = in.ConsumeRandomLengthString(400);

  const Expected expected = Reference(args, nick);
  std::optional<korvane::TStoredMessages> got;
  bool threw = false;
  try {
    got = korvane::ParseStoredMessage(args, nick);
  } catch (const korvane::CommandError&) {
    threw = true;
  }
  FUZZ_CHECK(threw == expected.fails);
  if (!threw) {
    FUZZ_CHECK(got.has_value() == !expected.refused);
    if (got) {
      FUZZ_CHECK(got->Sender == std::string_view(nick).substr(0, 20));
      FUZZ_CHECK(got->Recipient == expected.recipient && got->Text == expected.text);
      FUZZ_CHECK(got->DeliverTime == expected.deliver && got->ExpireTime == expected.expire);
    }
  }

  // Valid parts in the protocol's shape: read back unchanged.
  const int day = in.ConsumeIntegralInRange(1, 28), month = in.ConsumeIntegralInRange(1, 12);
  const int year = in.ConsumeIntegralInRange(1900, 9999);
  const int hour = in.ConsumeIntegralInRange(0, 23), minute = in.ConsumeIntegralInRange(0, 59);
  const int second = in.ConsumeIntegralInRange(0, 59);
  const TDateTime when = korvane::EncodeDateTime(year, month, day, hour, minute, second);
  const std::string printed = korvane::FormatDateTime(when);  // "dd-MM-yyyy HH:mm:ss"
  const std::string text = in.ConsumeRemainingBytesAsString().substr(0, 200);
  const std::string shaped = "ann bob " + printed + " " + printed + " " + text;
  const auto message = korvane::ParseStoredMessage(shaped, "ann");
  FUZZ_CHECK(message.has_value());
  FUZZ_CHECK(message->Recipient == "bob" && message->Text == text);
  FUZZ_CHECK(korvane::FormatDateTime(message->DeliverTime) == printed);
  FUZZ_CHECK(korvane::FormatDateTime(message->ExpireTime) == printed);
  return 0;
}
