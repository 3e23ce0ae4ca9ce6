#include "server/commands.h"

namespace korvane {

void OnSetStatus(Command&) {}
void OnSetStatusMessage(Command&) {}

}  // namespace korvane
