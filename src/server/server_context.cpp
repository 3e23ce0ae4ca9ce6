/*
 * Builds the shared context in member declaration order: ServerTopic needs settings, and report
 * needs AppDir, already filled.
 */
#include "server/server_context.h"

namespace korvane {

ServerContext::ServerContext(std::string appDir, std::string configPath, Clock clock)
    : AppDir(std::move(appDir)),
      settings(std::move(configPath)),
      now(std::move(clock)),
      ServerTopic(settings.DefaultTopic()),
      report(ReportPathFor(AppDir)) {}

}  // namespace korvane
