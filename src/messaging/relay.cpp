#include <initializer_list>
#include <string>
#include <string_view>

#include "messaging/relay_parse.h"
#include "server/commands.h"

namespace korvane {

namespace {

enum class Form {
  kSpace,     // "target payload" -> "<out> nick payload"
  kWhole,     // "target"         -> "<out> nick"
  kBarOne,    // "target|a"       -> "<out> nick|a|"
  kBarThree,  // "target|a|b|c"   -> "<out> nick|a|b|c|"
  kCut245,    // "target word <a> <b>" -> "<out> nick word <a> <b>"
  kCut878,    // "target word rest"    -> "<out> word rest" (no nick)
};

struct Relay {
  int code;
  Form form;
  std::string_view out;
};

constexpr Relay kRelays[] = {
    {127, Form::kSpace, "028"},  {192, Form::kSpace, "191"},    {198, Form::kSpace, "198"},
    {209, Form::kSpace, "208"},  {225, Form::kSpace, "125"},    {245, Form::kCut245, "285"},
    {333, Form::kSpace, "335"},  {347, Form::kWhole, "351"},    {350, Form::kWhole, "334"},
    {355, Form::kSpace, "356"},  {376, Form::kSpace, "377"},    {701, Form::kWhole, "711"},
    {702, Form::kBarOne, "712"}, {703, Form::kBarThree, "713"}, {704, Form::kBarThree, "714"},
    {873, Form::kWhole, "877"},  {876, Form::kSpace, "879"},    {878, Form::kCut878, "874"},
};

const Relay* FindRelay(int code) {
  for (const Relay& relay : kRelays) {
    if (relay.code == code) return &relay;
  }
  return nullptr;
}

// The line, built in a buffer each thread reuses: the result is valid until the thread's next
// Join, which is enough to hand it to Send, and a relayed line costs no allocation.
std::string_view Join(std::initializer_list<std::string_view> parts) {
  thread_local std::string line;
  line.clear();
  for (std::string_view part : parts) line.append(part);
  line.append("\r\n");
  return line;
}

// 030 to 099: the client picks the meaning, the server only swaps the target for the sender.
void RelayClientDefined(Command& cmd) {
  const BarRule parts = SplitBarRule(cmd.args);
  const UserRef target = cmd.ctx.UsersTable.FindOnlineUser(parts.target);
  if (!target) return;
  const std::string code = "0" + std::to_string(cmd.code);
  const std::string_view nick = cmd.sender->Nick.view();
  target->Send(parts.payload.empty() ? Join({code, " ", nick})
                                     : Join({code, " ", nick, "|", parts.payload}));
}

}  // namespace

// The sender's own Nick is read without the users-table lock: only this thread writes it. A write
// to the target that fails closes the target and is no fault of the sender's.
void OnRelay(Command& cmd) {
  if (cmd.code >= 30 && cmd.code <= 99) {
    RelayClientDefined(cmd);
    return;
  }
  const Relay* relay = FindRelay(cmd.code);
  if (relay == nullptr) return;
  const std::string_view nick = cmd.sender->Nick.view();
  const std::string_view out = relay->out;

  switch (relay->form) {
    case Form::kWhole: {
      if (const UserRef target = cmd.ctx.UsersTable.FindOnlineUser(cmd.args)) {
        target->Send(Join({out, " ", nick}));
      }
      return;
    }
    case Form::kBarOne:
    case Form::kBarThree: {
      // Field 0 is read before the lookup, the others only once the target is known, so a short
      // line fails only when it would have been sent.
      const auto fields = SplitFields(cmd.args);
      const UserRef target = cmd.ctx.UsersTable.FindOnlineUser(FieldAt(fields, 0));
      if (!target) return;
      if (relay->form == Form::kBarOne) {
        target->Send(Join({out, " ", nick, "|", FieldAt(fields, 1), "|"}));
      } else {
        target->Send(Join({out, " ", nick, "|", FieldAt(fields, 1), "|", FieldAt(fields, 2), "|",
                           FieldAt(fields, 3), "|"}));
      }
      return;
    }
    case Form::kSpace:
    case Form::kCut245:
    case Form::kCut878:
      break;
  }

  const SpaceForm parts = SplitSpaceForm(cmd.args);
  const UserRef target = cmd.ctx.UsersTable.FindOnlineUser(parts.target);
  if (!target) return;
  if (relay->form == Form::kCut245) {
    const Cut245Result cut = Cut245(cmd.args);
    target->Send(Join({out, " ", nick, " ", cut.word, " <", cut.first, "> <", cut.second, ">"}));
  } else if (relay->form == Form::kCut878) {
    const Cut878Result cut = Cut878(cmd.args);
    target->Send(Join({out, " ", cut.word, " ", cut.rest}));
  } else {
    // 376 goes only to a connection that still exists (Send would refuse it too, but the rule is
    // the relay's own, not a side effect of the write).
    if (cmd.code == 376 && !target->LiveConnection()) return;
    target->Send(Join({out, " ", nick, " ", parts.payload}));
  }
}

}  // namespace korvane
