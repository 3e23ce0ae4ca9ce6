/*
 * Runs the operations on the channel registry: creating, adding entries, joining, leaving and
 * listing. Joining and leaving take one path under the registry lock: find the channel by name,
 * check that it admits the user, change Members, then send the event to online members before the
 * lock is released. Creating a channel and adding an entry test for duplicates and caps before
 * anything is stored, and a refusing cap is reported through a LimitEvent. The registry also
 * carries a running upper bound of the channel list's size, which creation holds against a byte
 * budget.
 */
#include "channels/channel_list.h"

#include <algorithm>
#include <limits>
#include <string>

#include "common/limit_event.h"
#include "config/access_rules.h"
#include "net/output_queue.h"  // NoteBufferFreed

namespace korvane {

namespace {

// "<code> <channel>|<nick>|\r\n"
std::string PresenceLine(std::string_view code, std::string_view channel, std::string_view nick) {
  std::string line;
  // The 5 is the space, the two bars and the closing CR LF.
  line.reserve(code.size() + channel.size() + nick.size() + 5);
  line.append(code).append(" ").append(channel).append("|").append(nick).append("|\r\n");
  return line;
}

// Sends line to the online user of every entry, first to last; an entry's user may be offline,
// and a user named by several entries is told once, at the first of them.
void TellMembers(const TtblUsers& users, const LineSink& out, const TChannel& channel,
                 std::string_view line) {
  users.WithOnlineLookup([&](const TtblUsers::OnlineLookup& online) {
    // Members.size() bounds the distinct users the walk can find, which is what the table must be
    // sized for.
    FirstRecord first(channel.Members.size());
    FanOut fan(out);
    for (const TChannelUser& entry : channel.Members) {
      const TUsersHistory* user = online(entry.Nick.view());
      if (user != nullptr && first(user)) fan.Add(user->Peer);
    }
    fan.Send(line, Pace::kNow);
  });
}

}  // namespace

FirstRecord::FirstRecord(std::size_t entries)
    : slots_([]() -> std::vector<const TUsersHistory*>& {
        thread_local std::vector<const TUsersHistory*> slots;
        return slots;
      }()) {
  // The size is a power of two, so size - 1 works as an index mask, and at least twice the
  // entries: 8 entries give 16 slots, 9 give 32. At least half the slots therefore stay null,
  // which is what ends a probe.
  std::size_t size = 16;
  while (size < 2 * entries) size *= 2;
  // Wipes what the thread's previous walk left behind while reusing the vector's storage.
  slots_.assign(size, nullptr);
  mask_ = size - 1;
}

// The record must not be null: null marks a free slot, so it would be reported as already seen.
bool FirstRecord::operator()(const TUsersHistory* record) {
  // Records come from slabs: the low bits of their addresses say little.
  std::size_t i = (reinterpret_cast<std::uintptr_t>(record) >> 4) * 0x9E3779B97F4A7C15ull >> 20;
  // Linear probing: i runs on past the end and the mask wraps it round to the first slots.
  for (;; ++i) {
    const TUsersHistory*& slot = slots_[i & mask_];
    if (slot == record) return false;
    if (slot == nullptr) {
      slot = record;
      return true;
    }
  }
}

namespace {

// JoinedFrom is left out, so a user who joins an open channel again from another address is still
// a duplicate. Present counts: an absent entry and a joined one for the same nick are two entries.
bool SameEntry(const TChannelUser& a, const TChannelUser& b) {
  return a.Nick == b.Nick.view() && a.PeerIP == b.PeerIP.view() && a.ClientId == b.ClientId.view() &&
         a.Present == b.Present;
}

// Adds entry unless an identical one is there (kDuplicate), the channel is full, or the address
// its join came from has its share of the channel (kFull).
ChannelChange AddEntry(TChannel& channel, TChannelUser entry, const ChannelLimits& limits) {
  // The duplicate test runs over the whole list before either cap is looked at, so someone already
  // in a full channel gets kDuplicate, not kFull; JoinChannel relies on this to let him join
  // again.
  std::size_t fromAddress = 0;
  for (const TChannelUser& existing : channel.Members) {
    if (SameEntry(existing, entry)) return ChannelChange::kDuplicate;
    if (!entry.JoinedFrom.empty() && existing.JoinedFrom == entry.JoinedFrom.view()) ++fromAddress;
  }
  if (channel.Members.size() >= limits.maxEntries) return ChannelChange::kFull;
  if (!entry.JoinedFrom.empty() && fromAddress >= limits.maxEntriesPerAddress) {
    return ChannelChange::kFull;
  }
  channel.Members.push_back(std::move(entry));
  return ChannelChange::kDone;
}

LimitEvent& ChannelCap() {
  static LimitEvent event("MaxChannels", LogLevel::kInfo);
  return event;
}

LimitEvent& EntryCap() {
  static LimitEvent event("MaxChannelEntries", LogLevel::kInfo);
  return event;
}

// Reads Members, so the caller must hold the registry lock.
void NoteFullChannel(const TChannel& channel, const ChannelLimits& limits, std::string_view from) {
  EntryCap().Fire([&] {
    return "a channel of " + std::to_string(channel.Members.size()) + " entries (cap " +
           std::to_string(limits.maxEntries) + ") took no more, for " + std::string(from);
  });
}

// With empty texts and zeros this is the end line of the list, "452 |||0|0|\r\n", 13 bytes.
std::string ListLine(std::string_view owner, std::string_view name, std::string_view description,
                     int count, int tag) {
  std::string line = "452 ";
  line.append(owner).append("|").append(name).append("|").append(description).append("|");
  line.append(std::to_string(count)).append("|").append(std::to_string(tag)).append("|\r\n");
  return line;
}

// The most a channel's "452" line can take: any member count, any tag.
std::size_t MostListLineBytes(const TChannel& channel) {
  // The largest int has 10 digits and the largest tag 3, so the bound is 24 bytes plus the three
  // texts. Since it does not depend on the present member count, joins never make it out of date.
  return ListLine(channel.Owner.view(), channel.Name.view(), channel.Description.view(),
                  std::numeric_limits<int>::max(), 255)
      .size();
}

}  // namespace

ChannelLimits ChannelLimitsFrom(const SettingsSnapshot& settings, std::string_view address) {
  ChannelLimits limits{settings.MaxChannels(), settings.MaxChannelEntries()};
  // An exempt address keeps the kNoLimit defaults of both shares; the caps on the whole registry
  // still hold for it.
  if (!IsExemptFromAddressLimit(settings, address)) {
    limits.maxChannelsPerAddress = settings.MaxChannelsPerAddress();
    limits.maxEntriesPerAddress = settings.MaxChannelEntriesPerAddress();
  }
  return limits;
}

uint64_t ChannelCapFirings() { return ChannelCap().Count(); }
uint64_t ChannelEntryCapFirings() { return EntryCap().Count(); }

void ChannelList::AppendLocked(std::unique_ptr<TChannel> channel) {
  // Must come before the move, which leaves channel null. The sum is not adjusted later, so Owner,
  // Name and Description must keep their lengths once the channel is in the list.
  listBytes_ += MostListLineBytes(*channel);
  channels_.push_back(std::move(channel));
}

bool MemberMatches(const TChannelUser& entry, const TUsersHistory& user) {
  return entry.Nick == user.Nick.view() &&
         (entry.PeerIP.empty() || entry.PeerIP == user.PeerIP.view()) &&
         (entry.ClientId.empty() || entry.ClientId == user.ClientId.view());
}

bool ChannelAdmits(const TChannel& channel, const TUsersHistory& user) {
  if (channel.AccessMode == 0) return true;
  return std::any_of(channel.Members.begin(), channel.Members.end(),
                     [&user](const TChannelUser& entry) { return MemberMatches(entry, user); });
}

// Scans in creation order. The pointer survives later appends because a growing vector moves the
// unique_ptrs, not the channels they own.
TChannel* ChannelList::FindLocked(std::string_view name) const {
  for (const auto& channel : channels_) {
    if (channel->Name == name) return channel.get();
  }
  return nullptr;
}

std::size_t ChannelList::Size() const {
  std::lock_guard lock(mutex);
  return channels_.size();
}

ChannelChange CreateChannel(ChannelList& channels, TDateTime now, const TUsersHistory& creator,
                            std::string_view name, std::string_view description, int32_t param,
                            uint8_t tag, uint8_t accessMode, const ChannelLimits& limits) {
  // Filled in before the lock is taken, so the allocation and the copying do not hold up other
  // users of the registry.
  auto channel = std::make_unique<TChannel>(now);
  channel->Owner = creator.Nick.view();
  channel->Name = name;  // cut to its capacity before the uniqueness check below
  channel->Description = description;
  channel->Param = param;
  channel->Tag = tag;
  channel->AccessMode = accessMode;
  channel->CreatedFrom = creator.PeerIP.view();
  std::lock_guard lock(channels.mutex);
  if (channels.FindLocked(channel->Name.view()) != nullptr) return ChannelChange::kNoChannel;
  const std::size_t count = channels.ChannelsLocked().size();
  std::size_t fromAddress = 0;
  // Counting walks every channel, so it is skipped when the address has no share to exceed.
  if (limits.maxChannelsPerAddress != SettingsSnapshot::kNoLimit) {
    for (const auto& existing : channels.ChannelsLocked()) {
      if (existing->CreatedFrom == channel->CreatedFrom.view()) ++fromAddress;
    }
  }
  if (fromAddress >= limits.maxChannelsPerAddress) {
    ChannelCap().Fire([&] {
      return "no channel created past " + std::to_string(fromAddress) +
             " from one address (MaxChannelsPerAddress " +
             std::to_string(limits.maxChannelsPerAddress) + "), for " +
             std::string(creator.PeerIP.view());
    });
    return ChannelChange::kFull;
  }
  // Adds up the lines of the existing channels, this one's and the end line. A list of exactly the
  // budget still passes; one byte more does not.
  const bool overBudget = channels.ListBytesLocked() + MostListLineBytes(*channel) +
                              ListLine("", "", "", 0, 0).size() >
                          kChannelListBudgetBytes;
  if (count >= limits.maxChannels || overBudget) {
    ChannelCap().Fire([&] {
      std::string detail = "no channel created past " + std::to_string(count) + " (";
      detail += overBudget ? "the channel list would pass " +
                                 std::to_string(kChannelListBudgetBytes) + " bytes"
                           : "cap " + std::to_string(limits.maxChannels);
      return detail.append("), for ").append(creator.PeerIP.view());
    });
    return ChannelChange::kFull;
  }
  channels.AppendLocked(std::move(channel));
  return ChannelChange::kDone;
}

ChannelChange AddChannelMember(ChannelList& channels, std::string_view channelName,
                               std::string_view nick, std::string_view clientId,
                               std::string_view peerIP, const ChannelLimits& limits,
                               std::string_view from) {
  std::lock_guard lock(channels.mutex);
  TChannel* channel = channels.FindLocked(channelName);
  if (channel == nullptr) return ChannelChange::kNoChannel;
  TChannelUser entry;
  entry.Nick = nick;
  entry.ClientId = clientId;
  entry.PeerIP = peerIP;
  // JoinedFrom stays empty, so the entry is held only to maxEntries and uses up no address's
  // share.
  const ChannelChange change = AddEntry(*channel, std::move(entry), limits);
  if (change == ChannelChange::kFull) NoteFullChannel(*channel, limits, from);
  return change;
}

ChannelChange JoinChannel(ChannelList& channels, const TtblUsers& users, const LineSink& out,
                          const TUsersHistory& joiner, std::string_view channelName,
                          const ChannelLimits& limits) {
  std::lock_guard lock(channels.mutex);
  TChannel* channel = channels.FindLocked(channelName);
  if (channel == nullptr) return ChannelChange::kNoChannel;
  if (!ChannelAdmits(*channel, joiner)) return ChannelChange::kRefused;
  const std::string_view nick = joiner.Nick.view();
  if (channel->AccessMode == 0) {
    TChannelUser entry;
    entry.Nick = nick;
    entry.Present = 1;
    // PeerIP and ClientId are left empty, so the entry stands for the nick from any address; the
    // address goes only into JoinedFrom, for the share.
    entry.JoinedFrom = joiner.PeerIP.view();
    // Only kFull stops here. On kDuplicate the join goes on, so a repeated join is announced again
    // and the joiner gets the member lines again.
    if (AddEntry(*channel, std::move(entry), limits) == ChannelChange::kFull) {
      NoteFullChannel(*channel, limits, joiner.PeerIP.view());
      return ChannelChange::kFull;
    }
  } else if (channel->AccessMode == 1) {
    // Only the entries that stand for this user: a nick alone does not make someone a member.
    for (TChannelUser& entry : channel->Members) {
      if (MemberMatches(entry, joiner)) entry.Present = 1;
    }
  }
  // The joiner's entry is in Members by now, so if he is online he gets this line too; that is why
  // the loop below skips his own nick.
  TellMembers(users, out, *channel, PresenceLine("652", channelName, nick));
  // Only a joiner the lookup finds himself: not one in state 4, and never another connection
  // that happens to be online under his nick.
  if (users.FindOnlineUser(nick).get() != &joiner) return ChannelChange::kDone;
  // Keeps views of the nicks inside Members, which holds up because the lock is kept and the list
  // does not change during the walk.
  FirstTime first;
  for (auto it = channel->Members.rbegin(); it != channel->Members.rend(); ++it) {
    if (it->Nick == nick || !first(it->Nick.view())) continue;
    joiner.Send(out, PresenceLine("652", channelName, it->Nick.view()));
  }
  return ChannelChange::kDone;
}

void LeaveChannel(ChannelList& channels, const TtblUsers& users, const LineSink& out, const Clock& now,
                  const TUsersHistory& leaver, std::string_view channelName) {
  std::lock_guard lock(channels.mutex);
  TChannel* channel = channels.FindLocked(channelName);
  if (channel == nullptr || !ChannelAdmits(*channel, leaver)) return;
  const std::string_view nick = leaver.Nick.view();
  auto& members = channel->Members;
  if (channel->AccessMode == 0) {
    // Searches from the back, so one leave removes only the newest entry of the nick: from a, b, a
    // the third goes and the first stays.
    auto it = std::find_if(members.rbegin(), members.rend(),
                           [nick](const TChannelUser& entry) { return entry.Nick == nick; });
    if (it != members.rend()) {
      // A reverse iterator's base() is one place past its element, hence the step: for the element
      // at index 2, it.base() is index 3 and std::next(it).base() is index 2.
      members.erase(std::next(it).base());
      channel->LastLeaveTime = now();
      // A channel emptied by its leavers gives its entries' memory back, not just their places.
      if (members.size() <= members.capacity() / 4) {
        // Waiting for a quarter avoids a reallocation on every leave: a capacity of 64 shrinks
        // once 16 entries are left. shrink_to_fit is only a request, so the bytes reported come
        // from the capacity measured afterwards.
        const std::size_t before = members.capacity();
        members.shrink_to_fit();
        NoteBufferFreed((before - members.capacity()) * sizeof(TChannelUser));
      }
    }
  } else if (channel->AccessMode == 1) {
    for (TChannelUser& entry : members) {
      if (entry.Nick != nick) continue;
      entry.Present = 0;
      channel->LastLeaveTime = now();
    }
  }
  // Goes to the entries that remain, so someone leaving an open channel hears it himself only if
  // another entry still names him. It is sent even when no entry was removed.
  TellMembers(users, out, *channel, PresenceLine("653", channelName, nick));
}

void SendChannelList(ChannelList& channels, const LineSink& out, const TUsersHistory& user) {
  std::lock_guard lock(channels.mutex);
  for (const auto& channel : channels.ChannelsLocked()) {
    // Stricter than ChannelAdmits, which accepts any matching entry: if a nick has an entry
    // without an address and then one with a different address, the user may join but is not shown
    // the channel.
    bool matched = false;
    int count = 0;
    for (const TChannelUser& entry : channel->Members) {
      if (entry.Present) ++count;
      // With several entries for the nick, the last one decides.
      if (entry.Nick == user.Nick.view()) matched = MemberMatches(entry, user);
    }
    if (channel->AccessMode != 0 && !matched) continue;
    user.Send(out, ListLine(channel->Owner.view(), channel->Name.view(), channel->Description.view(),
                       count, channel->Tag));
  }
  // Sent even when no channel was shown; CreateChannel counts its bytes in the budget.
  user.Send(out, ListLine("", "", "", 0, 0));
}

}  // namespace korvane
