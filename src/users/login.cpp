#include "server/commands.h"

namespace korvane {

void OnLogin(Command&) {}

}  // namespace korvane
