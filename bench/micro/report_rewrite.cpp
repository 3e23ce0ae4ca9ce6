// What one rewrite of the report costs when the users table is at its offline-entry cap: the
// report holds no more nicks than the table (pruned entries leave it), so this is its worst case.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "users/report_file.h"

namespace korvane {
namespace {

void BM_ReportRewriteAtTheOfflineCap(benchmark::State& state) {
  char pattern[] = "/tmp/korvane-report-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  const std::string dir = pattern;
  const std::string path = dir + "/ServerReport.txt";
  {
    ReportFile report(path, std::chrono::milliseconds(0));
    std::vector<ReportFile::UserEntry> entries;
    for (int64_t i = 0; i < state.range(0); ++i) {
      entries.push_back({"user" + std::to_string(i) + std::string(10, 'x'), 4, ""});
    }
    report.QueueUsers(entries);
    report.Flush();
    int status = 0;
    for (auto _ : state) {
      report.QueueUser("user0xxxxxxxxxx", status, "");  // one change: one whole rewrite
      status ^= 1;
      report.Flush();
    }
  }
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}
BENCHMARK(BM_ReportRewriteAtTheOfflineCap)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvane
