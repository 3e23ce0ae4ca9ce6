// The channel registry: named groups of users, kept in memory for the life of the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "channels/tuning.h"
#include "common/datetime.h"
#include "common/mutex.h"
#include "common/text.h"
#include "config/settings.h"
#include "net/line_sink.h"
#include "users/request.h"
#include "users/users_table.h"

namespace korvane {

// A member entry. PeerIP and ClientId, when not empty, narrow which user the entry stands for.
class TChannelUser {
 public:
  FixedText<20> Nick;
  FixedText<16> PeerIP;
  FixedText<25> ClientId;
  uint8_t Present = 0;  // 1 while the member has joined
  // Not on the wire: the address whose join added the entry (empty for a 251's), for its share.
  FixedText<16> JoinedFrom;
};

// AccessMode 0 is an open channel (joining adds an entry); any other value admits only users that
// one of the entries stands for (1 = joining marks the entry present; other values change no
// entry).
class TChannel {
 public:
  explicit TChannel(TDateTime now) : LastLeaveTime(now) {}

  FixedText<255> Owner;
  FixedText<255> Name;  // unique in the registry
  FixedText<255> Description;
  std::vector<TChannelUser> Members;  // in the order they were added; no two identical
  TDateTime LastLeaveTime;
  int32_t Param = 0;
  uint8_t Tag = 0;
  uint8_t AccessMode = 0;
  // Not on the wire: the address the creator came from, for its share of the channels.
  FixedText<16> CreatedFrom;
};

// True the first time it is given a nick: an event reaches a user once, however many entries
// name him. The nicks it is given must outlive it.
class FirstTime {
 public:
  bool operator()(std::string_view nick) { return seen_.insert(nick).second; }

 private:
  std::unordered_set<std::string_view> seen_;
};

// The same for the records a walk over a channel's entries finds (one record has one nick, so
// one record per nick): an open-addressed set of the thread's, no allocation once warm. One walk
// at a time per thread.
class FirstRecord {
 public:
  explicit FirstRecord(std::size_t entries);
  bool operator()(const TUsersHistory* record);

 private:
  std::vector<const TUsersHistory*>& slots_;
  std::size_t mask_;
};

// The entry stands for this user: same nick, and the entry's address and client id are empty or
// equal to the user's.
bool MemberMatches(const TChannelUser& entry, const TUsersHistory& user);
// Open channels admit everybody; the others only users that one of their entries stands for.
bool ChannelAdmits(const TChannel& channel, const TUsersHistory& user);

// Thread safety: the channels and every Members list are guarded by mutex (re-entrant, so a
// command can hold it across its own checks and the operation it then calls). Channels are never
// removed, so a TChannel* stays valid, but its fields may be read or written only under the lock
// (the analysis checks the list; the fields of a TChannel ride on it unchecked). Lines are written
// to connections while it is held (writes never block).
class ChannelList {
 public:
  // Lock rank 2 of 5 (docs/architecture.md): after the stored-message list, before the users
  // table (a look-up under this lock is fine; taking this lock while holding the users table is
  // not). Held with std::lock_guard. Re-entry (an operation below called by a holder) takes it
  // again where the analysis does not look, so only the outermost holder is checked.
  mutable RecursiveMutex mutex ACQUIRED_BEFORE(TtblUsers::mutex);

  // Creation order.
  const std::vector<std::unique_ptr<TChannel>>& ChannelsLocked() const REQUIRES(mutex) {
    return channels_;
  }
  // The first channel with this exact name, or null.
  TChannel* FindLocked(std::string_view name) const REQUIRES(mutex);
  void AppendLocked(std::unique_ptr<TChannel> channel) REQUIRES(mutex);
  std::size_t Size() const;
  // The most the channel list ("452" lines and the end line) can take, whatever the member
  // counts.
  std::size_t ListBytesLocked() const REQUIRES(mutex) { return listBytes_; }

 private:
  std::vector<std::unique_ptr<TChannel>> channels_ GUARDED_BY(mutex);
  std::size_t listBytes_ GUARDED_BY(mutex) = 0;
};

// The caps on the registry (MaxChannels, MaxChannelEntries) and one address's shares of them
// (MaxChannelsPerAddress, MaxChannelEntriesPerAddress); kNoLimit when off.
struct ChannelLimits {
  std::size_t maxChannels = 1000;
  std::size_t maxEntries = 1000;  // per channel
  std::size_t maxChannelsPerAddress = SettingsSnapshot::kNoLimit;
  std::size_t maxEntriesPerAddress = SettingsSnapshot::kNoLimit;  // per channel, added by joins
};
// For a command from this address: an exempt one (as for MaxConnectionsPerAddress) has no share.
ChannelLimits ChannelLimitsFrom(const SettingsSnapshot& settings, std::string_view address);

// What a registry operation did.
enum class ChannelChange {
  kDone,       // as asked
  kNoChannel,  // no channel has the name (or, for a creation, one has)
  kDuplicate,  // the entry is in the list already: nothing added
  kFull,       // a cap is reached: nothing added, nothing sent
  kRefused,    // the channel does not admit the user
};

// Times MaxChannels and MaxChannelEntries (or an address's share of them) refused something,
// since the process started.
uint64_t ChannelCapFirings();
uint64_t ChannelEntryCapFirings();

// The registry operations. Each takes the registry lock itself (callers may already hold it) and
// sends its lines to the users concerned through `out`; none of them fails. The user records
// passed in are the caller's own, read without the users-table lock.

// A cap that refuses something is logged (rate-limited, with the address of the user who asked)
// and counted. A user named by several entries hears of an event once.

// Appends a channel owned by creator's Nick unless the (cut) name exists already or a cap is
// reached.
ChannelChange CreateChannel(ChannelList& channels, TDateTime now, const TUsersHistory& creator,
                            std::string_view name, std::string_view description, int32_t param,
                            uint8_t tag, uint8_t accessMode, const ChannelLimits& limits = {});
// Appends an absent member entry to the first channel with this name, if any, unless the same
// entry is there already or the channel is full. from: the address that asked (for the log).
ChannelChange AddChannelMember(ChannelList& channels, std::string_view channelName,
                               std::string_view nick, std::string_view clientId,
                               std::string_view peerIP, const ChannelLimits& limits = {},
                               std::string_view from = {});
// Admits the joiner, tells the online members ("652"), then tells the joiner who is there. A
// joiner an open channel has no room for is not admitted (nothing is sent); one who has joined
// already adds no second entry.
ChannelChange JoinChannel(ChannelList& channels, const TtblUsers& users, const LineSink& out,
                          const TUsersHistory& joiner, std::string_view channelName,
                          const ChannelLimits& limits = {});
// Drops or un-marks the leaver's entry, then tells the online members ("653"). The memory of
// entries that go is given back to the heap's trim.
void LeaveChannel(ChannelList& channels, const TtblUsers& users, const LineSink& out, const Clock& now,
                  const TUsersHistory& leaver, std::string_view channelName);
// One "452" line per channel shown to the user, then the end line.
void SendChannelList(ChannelList& channels, const LineSink& out, const TUsersHistory& user);

// What the channel commands work on.
struct ChannelPlace {
  ChannelList& channels;
  const TtblUsers& users;
  const Clock& now;
  ChannelLimits limits = {};  // read for the commands that add channels or entries
};

// The channel commands. Each reads all of its fields before it changes anything, so a malformed
// command (which throws and ends the sender's connection) leaves the registry as it was.
void CreateChannelCommand(const ChannelPlace& place, const Request& req);     // 250
void AddChannelMemberCommand(const ChannelPlace& place, const Request& req);  // 251
void ChannelListCommand(const ChannelPlace& place, const Request& req);       // 252
void ChannelMessageCommand(const ChannelPlace& place, const Request& req);    // 325
void JoinChannelCommand(const ChannelPlace& place, const Request& req);       // 650
void LeaveChannelCommand(const ChannelPlace& place, const Request& req);      // 651

}  // namespace korvane
