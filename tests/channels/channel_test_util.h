// Helpers shared by the channel tests: a copy of a channel taken under the registry lock, and a
// compact text of its member entries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "channels/channel_list.h"
#include "app/server_context.h"

namespace korvane::testing {

inline std::optional<TChannel> ChannelCopy(ServerContext& ctx, std::string_view name) {
  std::lock_guard lock(ctx.channels.mutex);
  const TChannel* channel = ctx.channels.FindLocked(name);
  if (channel == nullptr) return std::nullopt;
  return *channel;
}

// "nick@ip#cid*" per entry ("*" = present, empty parts left out), comma-separated, in order.
inline std::string Roster(const TChannel& channel) {
  std::string out;
  for (const TChannelUser& entry : channel.Members) {
    if (!out.empty()) out += ",";
    out += entry.Nick.str();
    if (!entry.PeerIP.empty()) out += "@" + entry.PeerIP.str();
    if (!entry.ClientId.empty()) out += "#" + entry.ClientId.str();
    if (entry.Present) out += "*";
  }
  return out;
}

inline std::string Roster(ServerContext& ctx, std::string_view name) {
  auto channel = ChannelCopy(ctx, name);
  return channel ? Roster(*channel) : "<no channel>";
}

}  // namespace korvane::testing
