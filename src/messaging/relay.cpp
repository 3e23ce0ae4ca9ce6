#include "server/commands.h"

namespace korvane {

void OnRelay(Command&) {}

}  // namespace korvane
