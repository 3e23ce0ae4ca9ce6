#!/usr/bin/env bash
# Builds the server and the benchmark tools optimised, then runs the standard set: the
# microbenchmarks and every load workload against the server (4 cores) and the floor (1 core).
# JSON lines go to stdout, tables to stderr. Extra arguments go to korvane-load.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DSERVER_BUILD_BENCH=ON \
  -DSERVER_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" >/dev/null
build-bench/bench/korvane-micro --benchmark_format=console --benchmark_out=/dev/null 1>&2
exec build-bench/bench/korvane-load "$@"
