#include <cstdint>
#include <string>

#include "channels/channel_list.h"
#include "common/text.h"

namespace korvane {

namespace {

uint8_t LowByte(int32_t value) {
  return static_cast<uint8_t>(static_cast<uint32_t>(value) & 0xFFu);
}

}  // namespace

// 250 name|description|param|tag|accessMode
void CreateChannelCommand(const ChannelPlace& place, const Request& req) {
  const auto fields = SplitFields(req.args);
  ChannelList& channels = place.channels;
  // Held across the check and the creation, so a concurrent 250 cannot slip in between.
  std::lock_guard lock(channels.mutex);
  // An existing name ends the command before the numbers are looked at. The name is read only
  // when there is a channel to compare it with.
  if (!channels.ChannelsLocked().empty() && channels.FindLocked(FieldAt(fields, 0))) return;
  const std::string_view description = FieldAt(fields, 1);
  const int32_t param = StrToInt(FieldAt(fields, 2));
  const uint8_t tag = LowByte(StrToInt(FieldAt(fields, 3)));
  const uint8_t accessMode = LowByte(StrToInt(FieldAt(fields, 4)));
  CreateChannel(channels, place.now(), req.sender, FieldAt(fields, 0), description, param, tag,
                accessMode, place.limits);
}

// 251 channel|nick|clientId|peerIP
void AddChannelMemberCommand(const ChannelPlace& place, const Request& req) {
  const auto fields = SplitFields(req.args);
  ChannelList& channels = place.channels;
  std::lock_guard lock(channels.mutex);
  if (channels.ChannelsLocked().empty()) return;
  const TChannel* channel = channels.FindLocked(FieldAt(fields, 0));
  if (channel == nullptr) return;
  const std::string_view nick = FieldAt(fields, 1);
  const std::string_view clientId = FieldAt(fields, 2);
  const std::string_view peerIP = FieldAt(fields, 3);
  // Only the owner decides who belongs to a channel.
  if (channel->Owner != req.sender.Nick.view()) return;
  AddChannelMember(channels, FieldAt(fields, 0), nick, clientId, peerIP, place.limits,
                   req.conn.PeerAddress());
}

// 252
void ChannelListCommand(const ChannelPlace& place, const Request& req) {
  SendChannelList(place.channels, req.out, req.sender);
}

// 325 channel|text: "425 channel|sender|text|" to every other online member.
void ChannelMessageCommand(const ChannelPlace& place, const Request& req) {
  const auto fields = SplitFields(req.args);
  ChannelList& channels = place.channels;
  std::lock_guard lock(channels.mutex);
  const auto& list = channels.ChannelsLocked();
  const TChannel* channel = nullptr;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if ((*it)->Name == FieldAt(fields, 0)) {
      channel = it->get();
      break;
    }
  }
  if (channel == nullptr || !ChannelAdmits(*channel, req.sender)) return;
  const std::string_view senderNick = req.sender.Nick.view();
  place.users.WithOnlineLookup([&](const TtblUsers::OnlineLookup& online) {
    FirstRecord first(channel->Members.size());  // one named by several entries gets it once
    FanOut fan(req.out);
    for (const TChannelUser& entry : channel->Members) {
      if (entry.Nick == senderNick) continue;
      const TUsersHistory* user = online(entry.Nick.view());
      if (user != nullptr && first(user)) fan.Add(user->Peer);
    }
    if (fan.empty()) return;  // field 1 is needed only for a recipient
    std::string line;
    const std::string_view text = FieldAt(fields, 1);
    line.append("425 ").append(FieldAt(fields, 0)).append("|").append(senderNick);
    line.append("|").append(text).append("|\r\n");
    fan.Send(line, Pace::kNow);
  });
}

// 650 channel (the whole argument text)
void JoinChannelCommand(const ChannelPlace& place, const Request& req) {
  JoinChannel(place.channels, place.users, req.out, req.sender, req.args, place.limits);
}

// 651 channel (the whole argument text)
void LeaveChannelCommand(const ChannelPlace& place, const Request& req) {
  LeaveChannel(place.channels, place.users, req.out, place.now, req.sender, req.args);
}

}  // namespace korvane
