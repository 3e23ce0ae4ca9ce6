// korvane-load: drives the real server and the floor with the same client traffic and prints, per
// workload, one JSON line (stdout) and a short table (stderr) with server/floor ratios.
//
//   korvane-load [--only relay,relay-rate,relay-admin,rtt,rtt-loaded,rtt-interleaved,fanout,
//                fanout-32,status,storm,reconnect,idle,ping,store,store-memory,config] [--smoke]
//                [--reconnect-users N]
//                [--reconnect-window W] [--targets server,floor] [--repeat N]
//                [--seconds S] [--pairs P] [--window W] [--body B] [--rate R] [--round-trips N]
//                [--members M] [--fanout-window W] [--status-users N] [--storm-users N]
//                [--idle N] [--idle-floor] [--ping-offline N] [--ping-online N] [--ping-no-report]
//                [--server-cpus 0-3] [--floor-cpus 4] [--load-cpus 5-8]
//                [--load-threads T] [--server PATH] [--floor PATH]
//
// Exit status: 0 when every workload ran with nothing lost; 1 when a line was lost or a target
// crashed; 3 when a workload could not run (for example the server lacks a command it needs).
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "load/target.h"
#include "load/workloads.h"

#ifndef KORVANE_SERVER_BINARY
#define KORVANE_SERVER_BINARY "korvane-server"
#endif
#ifndef KORVANE_FLOOR_BINARY
#define KORVANE_FLOOR_BINARY "korvane-floor"
#endif

namespace {

void Usage() {
  std::fprintf(
      stderr,
      "usage: korvane-load [--only LIST] [--targets server,floor] [--repeat N] [--smoke]\n"
      "       [--seconds S]\n"
      "       [--pairs P] [--window W]\n"
      "       [--body B] [--rate R] [--round-trips N] [--members M] [--fanout-window W]\n"
      "       [--status-users N] [--storm-users N] [--idle N] [--idle-floor]\n"
      "       [--ping-offline N] [--ping-online N] [--ping-no-report] [--server-cpus LIST]\n"
      "       [--floor-cpus LIST] [--load-cpus LIST] [--load-threads T]\n"
      "       [--server PATH] [--floor PATH]\n"
      "       [--reconnect-users N] [--reconnect-window W]\n"
      "workloads: relay relay-rate relay-admin rtt rtt-loaded rtt-interleaved fanout fanout-32\n"
      "           status storm reconnect idle ping store store-memory config\n");
}

std::string DefaultCpus(int first, int count) {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (first + count > online) return "";
  return count == 1 ? std::to_string(first)
                    : std::to_string(first) + "-" + std::to_string(first + count - 1);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options opt;
  opt.serverBinary = KORVANE_SERVER_BINARY;
  opt.floorBinary = KORVANE_FLOOR_BINARY;
  std::string serverCpus = DefaultCpus(0, 4);
  std::string floorCpus = DefaultCpus(4, 1);
  std::string loadCpus = DefaultCpus(5, 4);
  std::set<std::string> only;
  bool smoke = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    const auto number = [&] { return std::atoi(next().c_str()); };
    if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    }
    if (arg == "--only") {
      std::stringstream list(next());
      std::string name;
      while (std::getline(list, name, ',')) only.insert(name);
    } else if (arg == "--targets") {
      const std::string list = next();
      opt.runServer = list.find("server") != std::string::npos;
      opt.runFloor = list.find("floor") != std::string::npos;
    } else if (arg == "--idle-floor") {
      opt.idleFloor = true;
    } else if (arg == "--smoke") {
      smoke = true;
    } else if (arg == "--seconds") {
      opt.seconds = std::atof(next().c_str());
    } else if (arg == "--repeat") {
      opt.repeats = number();
    } else if (arg == "--pairs") {
      opt.pairs = number();
    } else if (arg == "--window") {
      opt.window = number();
    } else if (arg == "--body") {
      opt.body = number();
    } else if (arg == "--rate") {
      opt.ratePerPair = number();
    } else if (arg == "--round-trips") {
      opt.roundTrips = number();
    } else if (arg == "--members") {
      opt.fanoutMembers = number();
    } else if (arg == "--fanout-window") {
      opt.fanoutWindow = number();
    } else if (arg == "--status-users") {
      opt.statusUsers = number();
    } else if (arg == "--storm-users") {
      opt.stormUsers = number();
    } else if (arg == "--reconnect-users") {
      opt.reconnectUsers = number();
    } else if (arg == "--reconnect-window") {
      opt.reconnectWindow = number();
    } else if (arg == "--idle") {
      opt.idleConns = number();
    } else if (arg == "--ping-offline") {
      opt.pingOffline = number();
    } else if (arg == "--ping-online") {
      opt.pingOnline = number();
    } else if (arg == "--ping-no-report") {
      opt.pingReport = false;
    } else if (arg == "--server-cpus") {
      serverCpus = next();
    } else if (arg == "--floor-cpus") {
      floorCpus = next();
    } else if (arg == "--load-cpus") {
      loadCpus = next();
    } else if (arg == "--load-threads") {
      opt.loadThreads = number();
    } else if (arg == "--server") {
      opt.serverBinary = next();
    } else if (arg == "--floor") {
      opt.floorBinary = next();
    } else {
      Usage();
      return 2;
    }
  }
  if (smoke) {
    // Only that everything runs and nothing is lost; the figures mean nothing at this size.
    opt.seconds = 0.3;
    opt.repeats = 1;
    opt.warmup = 0.1;
    opt.pairs = 4;
    opt.window = 4;
    opt.ratePerPair = 500;
    opt.roundTrips = 100;
    opt.fanoutMembers = 20;
    opt.statusUsers = 30;
    opt.statusRounds = 3;
    opt.stormUsers = 60;
    opt.idleConns = 100;
    opt.reconnectUsers = 100;
    opt.reconnectWindow = 16;
    opt.stallSeconds = 3;
    serverCpus.clear();
    floorCpus.clear();
    loadCpus.clear();
  }
  opt.serverCpus = bench::ParseCpuList(serverCpus);
  opt.floorCpus = bench::ParseCpuList(floorCpus);
  opt.loadCpus = bench::ParseCpuList(loadCpus);
  if (!smoke && (opt.serverCpus.empty() || opt.floorCpus.empty())) {
    std::fprintf(stderr,
                 "note: too few cores to pin the server to 4 and the floor to 1; "
                 "figures are not comparable with pinned runs\n");
  }
  bench::PrepareProcess();
  // Every thread of the load generator (the main one and those it starts) stays on its own
  // cores: one that ran on the target's would take them from the target. The targets pin
  // themselves when they start.
  if (!opt.loadCpus.empty()) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : opt.loadCpus) CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
  }

  const auto wanted = [&](const char* name) { return only.empty() || only.count(name) != 0; };
  bool lost = false;
  bool notRun = false;
  const auto report = [&](const bench::Result& result) {
    std::printf("%s\n", result.Json().c_str());
    std::fflush(stdout);
    result.PrintTable(stderr);
    std::fflush(stderr);
    lost = lost || result.lost;
    notRun = notRun || !result.error.empty();
  };
  std::fprintf(stderr, "server %s on cpus [%s], floor on cpus [%s], %d load threads on [%s]\n",
               opt.serverBinary.c_str(), serverCpus.c_str(), floorCpus.c_str(), opt.loadThreads,
               loadCpus.c_str());
  if (wanted("relay")) report(bench::RunRelay(opt));
  if (wanted("relay-rate")) report(bench::RunRelayFixedRate(opt));
  if (wanted("relay-admin") && opt.runServer) report(bench::RunRelayAdmin(opt));
  if (wanted("rtt")) report(bench::RunRoundTrip(opt, false));
  if (wanted("rtt-loaded")) report(bench::RunRoundTrip(opt, true));
  if (wanted("rtt-interleaved") && opt.runServer && opt.runFloor)
    report(bench::RunRoundTripInterleaved(opt));
  if (wanted("fanout")) report(bench::RunChannelFanout(opt));
  // Many messages in flight: whether one speaker's fan-out spreads over the loops.
  if (wanted("fanout-32")) {
    bench::Options deep = opt;
    deep.fanoutWindow = smoke ? 8 : 32;
    report(bench::RunChannelFanout(deep));
  }
  if (wanted("status")) report(bench::RunStatusFanout(opt));
  if (wanted("storm")) report(bench::RunLoginStorm(opt));
  if (wanted("store")) report(bench::RunStoreStorm(opt, true));
  if (wanted("store-memory")) report(bench::RunStoreStorm(opt, false));
  if (wanted("reconnect")) report(bench::RunReconnectStorm(opt));
  if (wanted("idle")) report(bench::RunIdleScale(opt));
  if (wanted("config")) report(bench::RunConfigEdits(opt));
  // Waits for the server's own minute, so not part of the smoke run.
  if (smoke ? only.count("ping") != 0 : wanted("ping")) report(bench::RunPingRun(opt));
  if (lost) return 1;
  return notRun ? 3 : 0;
}
