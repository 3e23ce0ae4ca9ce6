#!/usr/bin/env bash
# The short soak: the load tool against the daemon of the normal build, then of the TSan build.
# Each run is bounded (about 75 s here); the long run is in docs/reliability.md.
set -euo pipefail
cd "$(dirname "$0")/../.."

mkdir -p build-soak
g++ -std=c++20 -O2 -pthread -Wall -Wextra -Wshadow -Werror -Itests tools/soak/soak.cpp \
  tests/support/sockets.cpp \
  -o build-soak/korvane-soak

# The daemons come from the suites that ran before; build them if they are not there.
for dir in build build-tsan; do
  if [ ! -x "$dir/korvane-server" ]; then
    extra=()
    [ "$dir" = build-tsan ] && extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DSERVER_SANITIZE=thread)
    cmake -S . -B "$dir" "${extra[@]}" >/dev/null
    cmake --build "$dir" --target korvane-server -j"$(nproc)"
  fi
done

echo "-- short soak, normal build"
build-soak/korvane-soak --server build/korvane-server \
  --stable 150 --churn 60 --rate 4 --rounds 3 --round-seconds 20

echo "-- short soak, TSan build"
# Slower under TSan: fewer clients and commands, more patience; its shadow memory grows too.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build-soak/korvane-soak \
  --server build-tsan/korvane-server --stable 80 --churn 30 --rate 2 --rounds 3 \
  --round-seconds 20 --max-stall-ms 20000 --rss-slack-kib 131072
