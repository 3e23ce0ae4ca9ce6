#include "server/commands.h"

namespace korvane {

void OnPublicChat(Command&) {}

}  // namespace korvane
