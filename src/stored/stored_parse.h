// Reading the argument text of a store-message command.
#pragma once

#include <optional>
#include <string_view>

#include "stored/stored_messages.h"

namespace korvane {

// The longest argument text that is read; the rest is dropped before anything else.
constexpr std::size_t kStoredArgumentLimit = 255;
// The deliver date that marks an immediate message; its time field is skipped unread.
constexpr std::string_view kImmediateDate = "30-12-1899";

// Reads "sender recipient ddate dtime edate etime text", every one of the six fields ended by a
// single blank. A field is the text up to the next blank; with no blank left it is empty. Returns
// nullopt, before any date is read, when the sender field (cut to 20) is not senderNick. Throws
// CommandError for a date or time that is not valid, an empty one included. The Id is left 0.
std::optional<TStoredMessages> ParseStoredMessage(std::string_view args,
                                                  std::string_view senderNick);

}  // namespace korvane
