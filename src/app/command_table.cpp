#include "app/command_table.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "app/tuning.h"
#include "channels/channel_list.h"
#include "common/log.h"
#include "common/thread_counts.h"
#include "messaging/chat.h"
#include "stored/stored_commands.h"
#include "users/login.h"
#include "users/status_commands.h"
#include "users/user_lines.h"

namespace korvane {

namespace {

// Each handler takes one settings snapshot and passes on only what its area uses. Only rows
// marked Configured read one: the reader has made sure it is up to date.
void OnKeepAlive(const Command&) {}
void OnLogin(const Command& c) {
  const SettingsSnapshot settings = c.ctx.settings.Current();
  Login({c.ctx.UsersTable, c.ctx.report, settings, c.ctx.ServerTopic, c.ctx.now}, c.req);
  // Accepted (only this thread writes the nick): what is already due goes now, not at the minute,
  // from a worker, since a delivery may wait for the stored-messages file.
  if (settings.DeliverOnLogin() && !c.req.sender.Nick.empty() && c.req.conn.Connected()) {
    c.ctx.loginDeliveries.Request(c.req.sender.Nick.str());
  }
}
void OnSetStatus(const Command& c) {
  SetStatusCommand(c.ctx.UsersTable, c.ctx.report, c.ctx.settings.Current(), c.req);
}
void OnSetStatusMessage(const Command& c) {
  SetStatusMessageCommand(c.ctx.UsersTable, c.ctx.report, c.ctx.settings.Current(), c.req);
}
void OnRelay(const Command& c) { Relay(c.ctx.UsersTable, c.entry.relay, c.req); }
void OnPublicChat(const Command& c) {
  PublicChat(c.ctx.UsersTable, c.ctx.settings.Current(), c.req);
}
void OnChangeTopic(const Command& c) {
  ChangeTopic(c.ctx.UsersTable, c.ctx.ServerTopic, c.ctx.report, c.ctx.settings.Current(), c.req);
}
ChannelPlace Channels(const Command& c) { return {c.ctx.channels, c.ctx.UsersTable, c.ctx.now}; }
// The commands that add channels or entries read the caps.
ChannelPlace CappedChannels(const Command& c) {
  return {c.ctx.channels, c.ctx.UsersTable, c.ctx.now,
          ChannelLimitsFrom(c.ctx.settings.Current(), c.req.sender.PeerIP.view())};
}
void OnCreateChannel(const Command& c) { CreateChannelCommand(CappedChannels(c), c.req); }
void OnAddChannelMember(const Command& c) { AddChannelMemberCommand(CappedChannels(c), c.req); }
void OnChannelList(const Command& c) { ChannelListCommand(Channels(c), c.req); }
void OnChannelMessage(const Command& c) { ChannelMessageCommand(Channels(c), c.req); }
void OnJoinChannel(const Command& c) { JoinChannelCommand(CappedChannels(c), c.req); }
void OnLeaveChannel(const Command& c) { LeaveChannelCommand(Channels(c), c.req); }
void OnListStoredMessages(const Command& c) { ListStoredMessages(c.ctx.storedMessages, c.req); }
void OnStoreMessage(const Command& c) {
  StoreMessage(c.ctx.storedMessages, c.req,
               StoredLimitsOf(c.ctx.settings.Current(), c.req.sender.PeerIP.view()), c.ctx.now());
}
void OnDeleteStoredMessage(const Command& c) { DeleteStoredMessage(c.ctx.storedMessages, c.req); }

struct Row {
  int code;
  CommandEntry entry;
};

constexpr CommandEntry Handled(CommandHandler handler, bool beforeLogin = false) {
  return {handler, beforeLogin, RelayRow{}, false};
}

// A handler that reads the settings.
constexpr CommandEntry Configured(CommandHandler handler, bool beforeLogin = false) {
  return {handler, beforeLogin, RelayRow{}, true};
}

constexpr CommandEntry Relayed(RelayForm form, std::string_view out, bool liveOnly = false) {
  return {&OnRelay, false, RelayRow{form, out, liveOnly}, false};
}

// Every code but the client-defined relays 030 to 099, sorted by code. To add a command: one row
// here and its handler in its area.
constexpr Row kRows[] = {
    {0, Handled(&OnKeepAlive, /*beforeLogin=*/true)},
    {16, Configured(&OnSetStatus)},
    {112, Configured(&OnLogin, /*beforeLogin=*/true)},
    {127, Relayed(RelayForm::kSpace, "028")},
    {156, Configured(&OnSetStatusMessage)},
    {192, Relayed(RelayForm::kSpace, "191")},
    {198, Relayed(RelayForm::kSpace, "198")},
    {209, Relayed(RelayForm::kSpace, "208")},
    {225, Relayed(RelayForm::kSpace, "125")},
    {226, Configured(&OnPublicChat)},
    {228, Configured(&OnChangeTopic)},
    {245, Relayed(RelayForm::kWordAndPair, "285")},
    {250, Configured(&OnCreateChannel)},
    {251, Configured(&OnAddChannelMember)},
    {252, Handled(&OnChannelList)},
    {325, Handled(&OnChannelMessage)},
    {333, Relayed(RelayForm::kSpace, "335")},
    {347, Relayed(RelayForm::kWhole, "351")},
    {350, Relayed(RelayForm::kWhole, "334")},
    {355, Relayed(RelayForm::kSpace, "356")},
    {376, Relayed(RelayForm::kSpace, "377", /*liveOnly=*/true)},
    {467, Handled(&OnListStoredMessages)},
    {468, Configured(&OnStoreMessage)},
    {469, Handled(&OnDeleteStoredMessage)},
    {650, Configured(&OnJoinChannel)},
    {651, Handled(&OnLeaveChannel)},
    {701, Relayed(RelayForm::kWhole, "711")},
    {702, Relayed(RelayForm::kBarOne, "712")},
    {703, Relayed(RelayForm::kBarThree, "713")},
    {704, Relayed(RelayForm::kBarThree, "714")},
    {873, Relayed(RelayForm::kWhole, "877")},
    {876, Relayed(RelayForm::kSpace, "879")},
    {878, Relayed(RelayForm::kWordAndRest, "874")},
};

// One slot per code for the look-up; a null handler is a code the protocol does not have.
std::array<CommandEntry, 1000> BuildTable() {
  // Slots start with a null handler, so a code that gets no row, such as 5, stays unknown to
  // FindCommand.
  std::array<CommandEntry, 1000> table{};
  for (int code = 30; code <= 99; ++code) {
    table[static_cast<std::size_t>(code)] = Relayed(RelayForm::kClientDefined, {});
  }
  // Written after the 030 to 099 range, so a row with a code in that range would replace the
  // client-defined relay; of two rows with the same code the later wins. The index is unchecked:
  // codes must stay within 0 to 999.
  for (const Row& row : kRows) table[static_cast<std::size_t>(row.code)] = row.entry;
  return table;
}

const std::array<CommandEntry, 1000> kTable = BuildTable();

// A plain comparison is defined for any byte, whereas std::isdigit is not for a negative char.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One line in kDurationSampleEvery is timed: two clock reads on every line would cost the relay
// more than the histogram is worth.
thread_local uint32_t tUntilSample = 0;

void CountDuration(std::chrono::steady_clock::time_point start) {
  const auto ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count());
  std::size_t bucket = 0;
  while (bucket < kCommandDurationBoundsNs.size() && ns > kCommandDurationBoundsNs[bucket]) ++bucket;
  if (bucket < kCommandDurationBoundsNs.size()) {
    ThreadCounts::Add(count_slot::kDurationBucket + bucket);
  }
  ThreadCounts::Add(count_slot::kDurationSumNs, ns);
  ThreadCounts::Add(count_slot::kDurationCount);
}

}  // namespace

// The pointer leads into the constant table, so it stays valid while the program runs and callers
// never free it.
const CommandEntry* FindCommand(int code) {
  if (code < 0 || code >= static_cast<int>(kTable.size())) return nullptr;
  const CommandEntry& entry = kTable[static_cast<std::size_t>(code)];
  return entry.handler ? &entry : nullptr;
}

// "198 bob hi" gives code 198 and args "bob hi". The fourth character is skipped whatever it is,
// and a line of three or four characters leaves args empty.
CutLine CutCommandLine(std::string_view line, bool loggedIn) {
  CutLine cut;
  // The length test comes first so that the three indexes are valid. "12" and "1a2" both return
  // here with code still -1.
  if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2])) return cut;
  cut.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  cut.entry = FindCommand(cut.code);
  if (cut.entry == nullptr) return cut;
  // Before the login, 112 is dispatched but 016 is ignored.
  cut.action = cut.entry->beforeLogin || loggedIn ? CutLine::Action::kDispatch
                                                  : CutLine::Action::kIgnore;
  if (line.size() > 4) cut.args = line.substr(4);
  return cut;
}

void ReadCommand(ServerContext& ctx, Connection& conn, const UserRef& sender, std::string_view line,
                 const LineSink& out) {
  if (conn.StopRequested() || !conn.Connected() || !sender) return;
  // Only the connection's own thread writes its Nick, so reading it here needs no lock.
  const CutLine cut = CutCommandLine(line, !sender->Nick.empty());
  ThreadCounts::Add(cut.entry != nullptr ? count_slot::kCommand + static_cast<std::size_t>(cut.code)
                                         : count_slot::kOtherCommand);
  switch (cut.action) {
    case CutLine::Action::kVersionError:
      out.Write(conn, kVersionErrorLine);
      conn.Disconnect();
      return;
    case CutLine::Action::kIgnore:
      return;
    case CutLine::Action::kDispatch: {
      if (cut.entry->readsSettings && !ctx.settings.Released(&conn) && !ctx.settings.UpToDate()) {
        // An edit of the configuration is complete but not yet in force: this line waits for it
        // on its own connection, as a 468 waits for its commit; the loop goes on with the others.
        // Given back to the reader, it comes again once released, and then runs.
        if (conn.Unread(line)) {
          conn.HoldReading();
          ctx.settings.WhenUpToDate([held = conn.shared_from_this()] { held->ResumeReading(); },
                                    &conn);
          return;
        }
        ctx.settings.Snapshot();  // a line not from the connection's reader (a test's): it waits
      }
      const Request req{*sender, conn, out, cut.code, cut.args};
      const bool timed = tUntilSample == 0;
      tUntilSample = timed ? kDurationSampleEvery - 1 : tUntilSample - 1;
      const auto start = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
      try {
        cut.entry->handler(Command{ctx, req, *cut.entry});
        if (timed) CountDuration(start);
      } catch (const std::exception& e) {
        ThreadCounts::Add(count_slot::kFailedCommand);
        if (timed) CountDuration(start);
        // The reader's error policy ends the connection; the reason is worth a debug line.
        if (LogEnabled(LogLevel::kDebug)) {
          char code[4];
          std::snprintf(code, sizeof code, "%03d", cut.code);
          Log(LogLevel::kDebug,
              std::string("command ") + code + " from " + conn.PeerAddress() + " failed: " +
                  e.what(),
              conn.PeerAddress());
        }
        throw;
      }
      return;
    }
  }
}

void ReadCommand(ServerContext& ctx, Connection& conn, const UserRef& sender,
                 std::string_view line) {
  LineSink out;  // each line at once
  ReadCommand(ctx, conn, sender, line, out);
}

}  // namespace korvane
