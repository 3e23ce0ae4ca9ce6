#include "server/commands.h"

namespace korvane {

void OnChangeTopic(Command&) {}

}  // namespace korvane
