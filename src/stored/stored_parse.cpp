#include "stored/stored_parse.h"

namespace korvane {

namespace {

// Takes the text up to the first blank together with that blank. With no blank left the field is
// empty and nothing is taken.
std::string_view TakeField(std::string_view& rest) {
  const auto blank = rest.find(' ');
  if (blank == std::string_view::npos) return {};
  const std::string_view field = rest.substr(0, blank);
  rest.remove_prefix(blank + 1);
  return field;
}

TDateTime TakeDateTime(std::string_view& rest) {
  const auto date = ParseDate(TakeField(rest));
  if (!date) throw CommandError("stored message: bad date");
  const auto time = ParseTime(TakeField(rest));
  if (!time) throw CommandError("stored message: bad time");
  return *date + *time;
}

}  // namespace

std::optional<TStoredMessages> ParseStoredMessage(std::string_view args,
                                                  std::string_view senderNick) {
  std::string_view rest = args.substr(0, kStoredArgumentLimit);
  TStoredMessages message;
  message.Sender = TakeField(rest);
  if (!(message.Sender == senderNick)) return std::nullopt;
  message.Recipient = TakeField(rest);
  std::string_view afterDate = rest;
  if (TakeField(afterDate) == kImmediateDate) {
    rest = afterDate;
    TakeField(rest);  // the deliver time, never read
    message.DeliverTime = 0;
  } else {
    message.DeliverTime = TakeDateTime(rest);
  }
  message.ExpireTime = TakeDateTime(rest);
  message.Text = rest;
  return message;
}

}  // namespace korvane
