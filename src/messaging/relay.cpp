#include <initializer_list>
#include <string>
#include <string_view>

#include "messaging/relay.h"

#include "common/text.h"
#include "messaging/relay_parse.h"

namespace korvane {

namespace {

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
void RelayClientDefined(const TtblUsers& users, const Request& req) {
  const BarRule parts = SplitBarRule(req.args);
  const char code[3] = {static_cast<char>('0' + req.code / 100),
                        static_cast<char>('0' + req.code / 10 % 10),
                        static_cast<char>('0' + req.code % 10)};
  const std::string_view codeText(code, sizeof code);
  const std::string_view nick = req.sender.Nick.view();
  users.WithOnlineUser(parts.target, [&](const TUsersHistory& target) {
    target.Send(req.out, parts.payload.empty() ? Join({codeText, " ", nick})
                                               : Join({codeText, " ", nick, "|", parts.payload}));
  });
}

}  // namespace

// The sender's own Nick is read without the users-table lock: only this thread writes it. The
// target's line is written under the table's shared lock, whose hold is a write to a queue (a
// send at most), so the record is used without taking a reference to it.
void Relay(const TtblUsers& users, const RelayRow& row, const Request& req) {
  if (row.form == RelayForm::kClientDefined) {
    RelayClientDefined(users, req);
    return;
  }
  const std::string_view nick = req.sender.Nick.view();
  const std::string_view out = row.out;

  switch (row.form) {
    case RelayForm::kWhole: {
      users.WithOnlineUser(req.args, [&](const TUsersHistory& target) {
        target.Send(req.out, Join({out, " ", nick}));
      });
      return;
    }
    case RelayForm::kBarOne:
    case RelayForm::kBarThree: {
      // Field 0 is read before the lookup, the others only once the target is known, so a short
      // line fails only when it would have been sent.
      const auto fields = SplitFields(req.args);
      users.WithOnlineUser(FieldAt(fields, 0), [&](const TUsersHistory& target) {
        if (row.form == RelayForm::kBarOne) {
          target.Send(req.out, Join({out, " ", nick, "|", FieldAt(fields, 1), "|"}));
        } else {
          target.Send(req.out, Join({out, " ", nick, "|", FieldAt(fields, 1), "|",
                                     FieldAt(fields, 2), "|", FieldAt(fields, 3), "|"}));
        }
      });
      return;
    }
    case RelayForm::kSpace:
    case RelayForm::kWordAndPair:
    case RelayForm::kWordAndRest:
      break;
    case RelayForm::kNone:
    case RelayForm::kClientDefined:
      return;
  }

  const SpaceForm parts = SplitSpaceForm(req.args);
  users.WithOnlineUser(parts.target, [&](const TUsersHistory& target) {
    if (row.form == RelayForm::kWordAndPair) {
      const WordAndPairCut cut = CutWordAndPair(req.args);
      target.Send(req.out,
                  Join({out, " ", nick, " ", cut.word, " <", cut.first, "> <", cut.second, ">"}));
    } else if (row.form == RelayForm::kWordAndRest) {
      const WordAndRestCut cut = CutWordAndRest(req.args);
      target.Send(req.out, Join({out, " ", cut.word, " ", cut.rest}));
    } else {
      // Send would refuse a gone connection too, but the rule is the relay's own, not a side
      // effect of the write.
      if (row.liveConnectionOnly && !target.LiveConnection()) return;
      target.Send(req.out, Join({out, " ", nick, " ", parts.payload}));
    }
  });
}

}  // namespace korvane
