#include "channels/channel_list.h"

#include <algorithm>
#include <string>


namespace korvane {

namespace {

// "<code> <channel>|<nick>|\r\n"
std::string PresenceLine(std::string_view code, std::string_view channel, std::string_view nick) {
  std::string line;
  line.reserve(code.size() + channel.size() + nick.size() + 5);
  line.append(code).append(" ").append(channel).append("|").append(nick).append("|\r\n");
  return line;
}

// Sends line to the online user of every entry, first to last (an entry's user may be offline,
// or named by several entries and then told several times).
void TellMembers(const TtblUsers& users, const LineSink& out, const TChannel& channel,
                 std::string_view line) {
  for (const TChannelUser& entry : channel.Members) {
    if (auto user = users.FindOnlineUser(entry.Nick.view())) user->Send(out, line);
  }
}

std::string ListLine(std::string_view owner, std::string_view name, std::string_view description,
                     int count, int tag) {
  std::string line = "452 ";
  line.append(owner).append("|").append(name).append("|").append(description).append("|");
  line.append(std::to_string(count)).append("|").append(std::to_string(tag)).append("|\r\n");
  return line;
}

}  // namespace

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

void CreateChannel(ChannelList& channels, TDateTime now, const TUsersHistory& creator,
                   std::string_view name, std::string_view description, int32_t param,
                   uint8_t tag, uint8_t accessMode) {
  auto channel = std::make_unique<TChannel>(now);
  channel->Owner = creator.Nick.view();
  channel->Name = name;  // cut to its capacity before the uniqueness check below
  channel->Description = description;
  channel->Param = param;
  channel->Tag = tag;
  channel->AccessMode = accessMode;
  std::lock_guard lock(channels.mutex);
  if (channels.FindLocked(channel->Name.view()) != nullptr) return;
  channels.AppendLocked(std::move(channel));
}

void AddChannelMember(ChannelList& channels, std::string_view channelName, std::string_view nick,
                      std::string_view clientId, std::string_view peerIP) {
  std::lock_guard lock(channels.mutex);
  TChannel* channel = channels.FindLocked(channelName);
  if (channel == nullptr) return;
  TChannelUser entry;
  entry.Nick = nick;
  entry.ClientId = clientId;
  entry.PeerIP = peerIP;
  channel->Members.push_back(std::move(entry));
}

void JoinChannel(ChannelList& channels, const TtblUsers& users, const LineSink& out,
                 const TUsersHistory& joiner, std::string_view channelName) {
  std::lock_guard lock(channels.mutex);
  TChannel* channel = channels.FindLocked(channelName);
  if (channel == nullptr || !ChannelAdmits(*channel, joiner)) return;
  const std::string_view nick = joiner.Nick.view();
  if (channel->AccessMode == 0) {
    TChannelUser entry;
    entry.Nick = nick;
    entry.Present = 1;
    channel->Members.push_back(std::move(entry));
  } else if (channel->AccessMode == 1) {
    // Only the entries that stand for this user: a nick alone does not make someone a member.
    for (TChannelUser& entry : channel->Members) {
      if (MemberMatches(entry, joiner)) entry.Present = 1;
    }
  }
  TellMembers(users, out, *channel, PresenceLine("652", channelName, nick));
  // Only a joiner the lookup finds himself: not one in state 4, and never another connection
  // that happens to be online under his nick.
  if (users.FindOnlineUser(nick).get() != &joiner) return;
  for (auto it = channel->Members.rbegin(); it != channel->Members.rend(); ++it) {
    if (it->Nick == nick) continue;
    joiner.Send(out, PresenceLine("652", channelName, it->Nick.view()));
  }
}

void LeaveChannel(ChannelList& channels, const TtblUsers& users, const LineSink& out, const Clock& now,
                  const TUsersHistory& leaver, std::string_view channelName) {
  std::lock_guard lock(channels.mutex);
  TChannel* channel = channels.FindLocked(channelName);
  if (channel == nullptr || !ChannelAdmits(*channel, leaver)) return;
  const std::string_view nick = leaver.Nick.view();
  auto& members = channel->Members;
  if (channel->AccessMode == 0) {
    auto it = std::find_if(members.rbegin(), members.rend(),
                           [nick](const TChannelUser& entry) { return entry.Nick == nick; });
    if (it != members.rend()) {
      members.erase(std::next(it).base());
      channel->LastLeaveTime = now();
    }
  } else if (channel->AccessMode == 1) {
    for (TChannelUser& entry : members) {
      if (entry.Nick != nick) continue;
      entry.Present = 0;
      channel->LastLeaveTime = now();
    }
  }
  TellMembers(users, out, *channel, PresenceLine("653", channelName, nick));
}

void SendChannelList(ChannelList& channels, const LineSink& out, const TUsersHistory& user) {
  std::lock_guard lock(channels.mutex);
  for (const auto& channel : channels.ChannelsLocked()) {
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
  user.Send(out, ListLine("", "", "", 0, 0));
}

}  // namespace korvane
