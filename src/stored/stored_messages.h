// Stored messages.
#pragma once

namespace korvane {

class StoredMessageList {};

}  // namespace korvane
