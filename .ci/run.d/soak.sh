#!/usr/bin/env bash
# The short soak: the load tool against the daemon of the normal build, then of the TSan build.
# Each run is bounded (about 75 s here); the long run is in docs/reliability.md.
set -euo pipefail
cd "$(dirname "$0")/../.."

# The soak and the daemons come from the suites that ran before; build them if they are not there.
for dir in build build-tsan; do
  extra=()
  [ "$dir" = build-tsan ] && extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DSERVER_SANITIZE=thread)
  if [ ! -f "$dir/CMakeCache.txt" ]; then cmake -S . -B "$dir" "${extra[@]}" >/dev/null; fi
done
cmake --build build --target korvane-soak korvane-server -j"$(nproc)"
cmake --build build-tsan --target korvane-server -j"$(nproc)"

echo "-- short soak, normal build"
build/korvane-soak --server build/korvane-server \
  --stable 150 --churn 60 --rate 4 --rounds 3 --round-seconds 20

echo "-- short soak, TSan build"
# Slower under TSan: fewer clients and commands, more patience; its shadow memory grows too.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build/korvane-soak \
  --server build-tsan/korvane-server --stable 80 --churn 30 --rate 2 --rounds 3 \
  --round-seconds 20 --max-stall-ms 20000 --rss-slack-kib 131072
