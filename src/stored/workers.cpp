#include "stored/workers.h"

#include "server/server_context.h"

namespace korvane {

Workers::Workers(ServerContext& ctx) : ctx_(ctx) {}
Workers::~Workers() { Stop(); }
void Workers::Start() {}
void Workers::Stop() {}

}  // namespace korvane
