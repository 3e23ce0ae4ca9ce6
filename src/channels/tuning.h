// The numbers of the channels layer that were chosen rather than given, each with why it is what
// it is. The wire's own numbers are not here; MaxChannels and MaxChannelEntries are settings.
#pragma once

#include <cstddef>

#include "net/line_sink.h"  // kOutputHardCapBytes

namespace korvane {

// The channel list is one reply that grows with the registry, so it is held to half a
// connection's output cap (the other half for what reaches the client meanwhile): past it no
// channel is created, whatever MaxChannels says.
constexpr std::size_t kChannelListBudgetBytes = kOutputHardCapBytes / 2;

}  // namespace korvane
