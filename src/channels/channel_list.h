// The channel registry.
#pragma once

namespace korvane {

class ChannelList {};

}  // namespace korvane
