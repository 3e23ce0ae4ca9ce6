// The directed relays: a line for one named online user, rewritten with the sender's nick.
#pragma once

#include <string_view>

#include "users/request.h"
#include "users/users_table.h"

namespace korvane {

enum class RelayForm {
  kNone,           // not a relay
  kClientDefined,  // 030-099 "target|payload" -> "<code> nick|payload" (or "<code> nick")
  kSpace,          // "target payload" -> "<out> nick payload"
  kWhole,          // "target"         -> "<out> nick"
  kBarOne,         // "target|a"       -> "<out> nick|a|"
  kBarThree,       // "target|a|b|c"   -> "<out> nick|a|b|c|"
  kWordAndPair,    // "target word <a> <b>" -> "<out> nick word <a> <b>"
  kWordAndRest,    // "target word rest"    -> "<out> word rest" (no nick)
};

// A relay code's row of the command table.
struct RelayRow {
  RelayForm form = RelayForm::kNone;
  std::string_view out;             // the code sent; the client-defined ones send their own
  bool liveConnectionOnly = false;  // only to a target whose connection still exists
};

// Sends the relayed line to the target, if online. A write to the target that fails closes the
// target and is no fault of the sender's.
void Relay(const TtblUsers& users, const RelayRow& row, const Request& req);

}  // namespace korvane
