#!/usr/bin/env bash
# Builds the server and runs the whole test suite. Extra arguments go to cmake's configure step,
# for example: scripts/test.sh build-asan -DSERVER_SANITIZE=address,undefined
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -DSERVER_BUILD_TESTS=ON "$@"
cmake --build "$dir" -j"$(nproc)"
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$(nproc)" --timeout 600
