#!/usr/bin/env bash
# A few seconds of every load workload against the real server and the floor, and one pass of
# the microbenchmarks. It fails only when a program crashes or a line is lost, never on figures.
set -uo pipefail
cd "$(dirname "$0")/../.."
build=${BENCH_SMOKE_BUILD:-build}
cmake -S . -B "$build" -DSERVER_BUILD_BENCH=ON >/dev/null || exit 1
cmake --build "$build" -j"$(nproc)" --target korvane-load korvane-floor korvane-micro >/dev/null \
  || exit 1

# The microbenchmarks wait on real time in places (an edit settling, a flood held to its rate).
timeout 300 "$build/bench/korvane-micro" --benchmark_min_time=0.01 >/dev/null || exit 1

timeout 100 "$build/bench/korvane-load" --smoke >/dev/null
rc=$?
case $rc in
  0) echo "bench smoke: every workload ran, nothing lost" ;;
  3) echo "bench smoke: warning: some workloads could not run (see their error above)" ;;
  *) echo "bench smoke: failed (status $rc: a crash, a time-out or lost lines)"; exit 1 ;;
esac
