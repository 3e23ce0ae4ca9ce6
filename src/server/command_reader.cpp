/*
 * Turns one client line into at most one handler call. ReadCommand passes the line to
 * CutCommandLine, which parses the code, looks it up through FindCommand and applies the login
 * gate; the resulting action picks the version error, silence or the handler. The code indexes a
 * table built once during static initialisation and const from then on, so several loop threads
 * can read it without a lock.
 */
#include "server/command_reader.h"

#include <array>

namespace korvane {

const std::string_view kVersionErrorLine =
    "128 System Incompatible Korvane client or server version\r\n";

std::string NoticeLine(std::string_view from, std::string_view text) {
  std::string line;
  line.reserve(8 + from.size() + text.size());
  line.append("128 ").append(from).append(" ").append(text).append("\r\n");
  return line;
}

namespace {

void OnKeepAlive(Command&) {}

// One slot per code; a null handler is a code the protocol does not have.
std::array<CommandEntry, 1000> BuildTable() {
  std::array<CommandEntry, 1000> table{};
  table[0] = {&OnKeepAlive, true};
  table[16] = {&OnSetStatus};
  for (int code = 30; code <= 99; ++code) table[code] = {&OnRelay};
  table[112] = {&OnLogin, true};
  table[156] = {&OnSetStatusMessage};
  for (int code : {127, 192, 198, 209, 225, 245, 333, 347, 350, 355, 376, 701, 702, 703, 704, 873,
                   876, 878}) {
    table[code] = {&OnRelay};
  }
  table[226] = {&OnPublicChat};
  table[228] = {&OnChangeTopic};
  table[250] = {&OnCreateChannel};
  table[251] = {&OnAddChannelMember};
  table[252] = {&OnChannelList};
  table[325] = {&OnChannelMessage};
  table[650] = {&OnJoinChannel};
  table[651] = {&OnLeaveChannel};
  table[467] = {&OnListStoredMessages};
  table[468] = {&OnStoreMessage};
  table[469] = {&OnDeleteStoredMessage};
  return table;
}

const std::array<CommandEntry, 1000> kTable = BuildTable();

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The error goes first because Write refuses new lines once Disconnect has marked the connection
// as closing; what is already queued is still sent.
void RefuseVersion(Connection& conn) {
  conn.Write(kVersionErrorLine);
  conn.Disconnect();
}

}  // namespace

const CommandEntry* FindCommand(int code) {
  if (code < 0 || code >= static_cast<int>(kTable.size())) return nullptr;
  const CommandEntry& entry = kTable[static_cast<std::size_t>(code)];
  return entry.handler ? &entry : nullptr;
}

CutLine CutCommandLine(std::string_view line, bool loggedIn) {
  CutLine cut;
  if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2])) return cut;
  // "016 2" gives 0 * 100 + 1 * 10 + 6 = 16, with "2" as its arguments.
  cut.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  cut.entry = FindCommand(cut.code);
  if (cut.entry == nullptr) return cut;
  // With an empty nick, 016 is dropped without a reply while 112 still reaches its handler.
  cut.action = cut.entry->beforeLogin || loggedIn ? CutLine::Action::kDispatch
                                                  : CutLine::Action::kIgnore;
  // The fourth character is skipped whatever it is; a line of three or four characters leaves args
  // empty.
  if (line.size() > 4) cut.args = line.substr(4);
  return cut;
}

void ReadCommand(ServerContext& ctx, Connection& conn, const UserRef& sender,
                 std::string_view line) {
  // Lines still buffered when an earlier one ended the connection are dropped here.
  if (conn.StopRequested() || !conn.Connected() || !sender) return;
  // Only the connection's own thread writes its Nick, so reading it here needs no lock.
  const CutLine cut = CutCommandLine(line, !sender->Nick.empty());
  switch (cut.action) {
    case CutLine::Action::kVersionError:
      RefuseVersion(conn);
      return;
    case CutLine::Action::kIgnore:
      return;
    case CutLine::Action::kDispatch: {
      Command cmd{ctx, sender, conn, cut.code, cut.args};
      cut.entry->handler(cmd);
      return;
    }
  }
}

}  // namespace korvane
