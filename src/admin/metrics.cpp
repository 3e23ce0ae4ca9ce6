/*
 * Builds the text of one metrics scrape in two independent steps. ReadProcessStats gathers memory,
 * CPU, start time and descriptor figures from /proc into a plain struct, and RenderMetrics turns
 * that struct, the server's counts and a version into Prometheus text. Neither keeps state between
 * calls. RenderMetrics writes through one PrometheusText in a fixed order, each family's header
 * before its samples, and Labelled does this for families with one sample per label value.
 */
#include "admin/metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "admin/prometheus.h"

namespace korvane::admin {

namespace {

// An empty list still gives the HELP and TYPE lines, just no samples. With label "action" and the
// values kick 2 and notice 0 it writes name{action="kick"} 2 and name{action="notice"} 0.
void Labelled(PrometheusText& out, std::string_view name, std::string_view label,
              std::string_view help, const std::vector<LabelledCount>& values) {
  out.Family(name, "counter", help);
  for (const LabelledCount& value : values) out.Sample(name, {{label, value.label}}, value.value);
}

}  // namespace

ProcessStats ReadProcessStats() {
  ProcessStats stats;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0;
    uint64_t resident = 0;
    // The second figure is resident pages, so 300 pages of 4096 bytes give 1228800. Both reads
    // must succeed, or the field keeps its 0.
    if (statm >> size >> resident) stats.residentBytes = resident * static_cast<uint64_t>(page);
  }
  {
    std::ifstream file("/proc/self/stat");
    std::string line;
    std::getline(file, line);
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    const auto close = line.rfind(')');
    if (close != std::string::npos && ticks > 0) {
      // Skips the ')' and the space after it, so the first word is the state: "7 (a b) S 1" leaves
      // "S 1".
      std::istringstream fields(line.substr(close + 2));
      std::vector<std::string> f;
      std::string field;
      while (fields >> field) f.push_back(field);
      // f[0] is field 3 (state): utime is field 14, stime 15, starttime 22.
      if (f.size() > 19) {
        const double utime = std::stod(f[11]);
        const double stime = std::stod(f[12]);
        // Both times are in clock ticks: 250 user and 50 system ticks at 100 a second make 3
        // seconds.
        stats.cpuSeconds = (utime + stime) / static_cast<double>(ticks);
        const double startTicks = std::stod(f[19]);
        // The start time is counted in ticks since boot, so the btime line is needed to place it
        // since the epoch: btime 1000000 and 4200 ticks at 100 a second give 1000042.
        std::ifstream procStat("/proc/stat");
        std::string key;
        while (procStat >> key) {
          if (key == "btime") {
            double bootTime = 0;
            procStat >> bootTime;
            stats.startTimeSeconds = bootTime + startTicks / static_cast<double>(ticks);
            break;
          }
          // Drops the rest of a line that is not btime, so that key next reads the first word of a
          // line and not a number from the middle of one.
          std::getline(procStat, key);
        }
      }
    }
  }
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    uint64_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    stats.openFds = count > 0 ? count - 1 : 0;  // not the one opendir holds
  }
  return stats;
}

std::string RenderMetrics(const Counts& c, const ProcessStats& process, std::string_view version) {
  PrometheusText out;
  out.Family("korvane_build_info", "gauge", "The server's version; always 1.");
  // The typed 1 picks the integer overload of Sample; a plain 1 converts equally well to uint64_t
  // and double and would not compile.
  out.Sample("korvane_build_info", {{"version", version}}, uint64_t{1});
  out.Gauge("korvane_connections", "Open chat connections.", c.connections);
  out.Gauge("korvane_users_online", "Logged-in users.", c.usersOnline);
  out.Gauge("korvane_users_offline", "Offline entries kept in the users table.", c.usersOffline);
  out.Gauge("korvane_channels", "Channels in the registry.", c.channels);
  out.Gauge("korvane_stored_messages", "Stored messages waiting for delivery.", c.storedMessages);
  out.Counter("korvane_connections_accepted_total", "Chat connections accepted.",
              c.connectionsAccepted);
  Labelled(out, "korvane_connections_closed_total", "reason", "Chat connections closed, by who ended them: client, server, ban, stop.",
           c.connectionsClosed);
  Labelled(out, "korvane_logins_total", "result",
           "Logins: accepted, or the rule that refused them.", c.logins);
  Labelled(out, "korvane_commands_total", "code", "Client lines, by command code.", c.commands);
  out.Counter("korvane_failed_commands_total", "Commands that failed (the connection ended).",
              c.failedCommands);
  out.Counter("korvane_lines_sent_total", "Lines sent to clients.", c.linesSent);
  out.Counter("korvane_bytes_sent_total", "Bytes sent to clients.", c.bytesSent);
  out.Counter("korvane_bytes_received_total", "Bytes received from clients.", c.bytesReceived);
  out.Gauge("korvane_output_queued_bytes", "Output waiting for slow clients.", c.outputQueuedBytes);
  Labelled(out, "korvane_limit_events_total", "limit", "Times each limit fired.", c.limitEvents);
  out.Counter("korvane_stored_delivered_total", "Stored messages delivered.", c.storedDelivered);
  out.Counter("korvane_stored_expired_total", "Stored messages expired unread.", c.storedExpired);
  out.Gauge("korvane_config_warnings", "Warnings about the configuration file as it is now.",
            c.configWarnings);
  Labelled(out, "korvane_write_failures_total", "file", "Failed writes of the server's files.",
           c.writeFailures);
  Labelled(out, "korvane_admin_actions_total", "action",
           "Kicks, notices and sweeps asked for through the admin API.", c.adminActions);

  constexpr std::string_view kDuration = "korvane_command_duration_seconds";
  out.Family(kDuration, "histogram",
             "Time from the cut of a line to its handler's return (one line in 8 per loop).");
  uint64_t cumulative = 0;
  for (std::size_t i = 0; i < c.durationBounds.size() && i < c.durationBuckets.size(); ++i) {
    // Each bucket line must also count the faster commands, while durationBuckets holds each range
    // by itself: 5, 3 and 2 come out as 5, 8 and 10.
    cumulative += c.durationBuckets[i];
    const std::string le = FormatValue(c.durationBounds[i]);
    out.Sample(std::string(kDuration) + "_bucket", {{"le", le}}, cumulative);
  }
  // The last bucket takes the total and not the running sum, so it includes durations above the
  // highest bound and equals _count, as the format requires.
  out.Sample(std::string(kDuration) + "_bucket", {{"le", "+Inf"}}, c.durationCount);
  out.Sample(std::string(kDuration) + "_sum", {}, c.durationSum);
  out.Sample(std::string(kDuration) + "_count", {}, c.durationCount);

  out.Gauge("process_resident_memory_bytes", "Resident memory size in bytes.", process.residentBytes);
  out.Gauge("process_open_fds", "Number of open file descriptors.", process.openFds);
  out.Family("process_cpu_seconds_total", "counter", "Total user and system CPU time in seconds.");
  out.Sample("process_cpu_seconds_total", {}, process.cpuSeconds);
  out.Family("process_start_time_seconds", "gauge",
             "Start time of the process since the epoch in seconds.");
  out.Sample("process_start_time_seconds", {}, process.startTimeSeconds);
  return out.Take();
}

}  // namespace korvane::admin
