// The workloads. Each runs against a fresh server and, where a floor comparison is wanted, a fresh
// floor, and returns its figures.
#pragma once

#include <string>
#include <vector>

#include "load/report.h"

namespace bench {

struct Options {
  std::string serverBinary;
  std::string floorBinary;
  std::vector<int> serverCpus;
  std::vector<int> floorCpus;
  std::vector<int> loadCpus;
  int loadThreads = 4;
  bool runServer = true;
  bool runFloor = true;
  bool idleFloor = false;  // idle scale against the floor too
  double seconds = 3.0;    // measured window of the timed workloads
  double warmup = 0.5;
  int repeats = 3;  // runs of each relay and round-trip workload per target

  int pairs = 32;
  int window = 16;
  int body = 64;
  int ratePerPair = 2000;  // fixed-rate relay, lines/s per pair
  int roundTrips = 20000;  // p999 is then the 20th slowest, not the 5th
  int fanoutMembers = 500;
  int fanoutWindow = 8;
  int statusUsers = 1000;
  int statusRounds = 20;
  int stormUsers = 2000;
  int idleConns = 10000;
  int pingOffline = 10000;  // offline entries during the minute ping run
  int pingOnline = 1000;    // online users, the relay pairs among them
  double pingWaitSeconds = 150;  // the first run comes about a minute after the start
  bool pingReport = true;        // SaveUsersListToFile on: the run queues a line per entry
  // Everybody at once after a restart: as many logins in progress as the clients can start.
  int reconnectUsers = 10000;
  int reconnectWindow = 64;
  int loginWindow = 12;
  int connectors = 1;  // threads opening connections side by side
  double stallSeconds = 10;  // no login completed for this long: give up  // logins in progress at
                             // once (the server's listen backlog is 15)
};

Result RunRelay(const Options& opt);           // W lines in flight per pair
Result RunRelayFixedRate(const Options& opt);  // a fixed offered rate
// The relay with the admin listener off and on (scraped every second), side by side.
Result RunRelayAdmin(const Options& opt);
Result RunRoundTrip(const Options& opt, bool loaded);
// Needs both targets: one round trip on each in turn.
Result RunRoundTripInterleaved(const Options& opt);
Result RunChannelFanout(const Options& opt);
Result RunStatusFanout(const Options& opt);
Result RunLoginStorm(const Options& opt);
Result RunReconnectStorm(const Options& opt);
Result RunIdleScale(const Options& opt);
// The relay at a fixed rate while the server's own minute ping run walks the offline entries and
// the online users: the relay's latency during the run beside its latency outside it.
Result RunPingRun(const Options& opt);
// 468s from many clients (into the file, or memory only) and the relay round trip meanwhile.
Result RunStoreStorm(const Options& opt, bool file);

// Bystander pairs relaying while one client sends public lines (which read the settings), banned
// logins keep trying, and the configuration file is edited: no edits, replaced by rename every
// 200 ms, rewritten in place every 10 ms, rewritten in place by a writer that stalls 150 ms
// half-way. The bystanders' latency per run and the banned logins let in.
Result RunConfigEdits(const Options& opt);

}  // namespace bench
