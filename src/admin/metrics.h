// The /metrics page: the server's counts and the standard process series.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "admin/admin_view.h"

namespace korvane::admin {

struct ProcessStats {
  uint64_t residentBytes = 0;
  uint64_t openFds = 0;
  double cpuSeconds = 0;
  double startTimeSeconds = 0;  // since the epoch
};

// From /proc; what cannot be read stays 0.
ProcessStats ReadProcessStats();

std::string RenderMetrics(const Counts& counts, const ProcessStats& process,
                          std::string_view version);

}  // namespace korvane::admin
