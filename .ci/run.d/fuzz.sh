#!/usr/bin/env bash
# Builds every libFuzzer target with clang under ASan+UBSan and runs each from its committed seed
# corpus for a bounded time. A crash, a leak, a sanitizer report or a broken invariant fails CI.
# FUZZ_SECONDS sets the time per target (default 20).
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${FUZZ_SECONDS:-20}
build=build-fuzz
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSERVER_BUILD_TESTS=OFF -DSERVER_BUILD_FUZZERS=ON >/dev/null
cmake --build "$build" --target fuzzers -j"$(nproc)"

artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in "$build"/fuzz/*_fuzz; do
  name=$(basename "$target")
  # New inputs go to a scratch directory; the committed corpus is only read.
  scratch=$(mktemp -d)
  echo "-- $name (${seconds}s)"
  status=0
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "$scratch" "fuzz/corpus/$name" \
    >"$artifacts/$name.log" 2>&1 || status=$?
  rm -rf "$scratch"
  tail -n 3 "$artifacts/$name.log"
  if [ "$status" -ne 0 ]; then
    cat "$artifacts/$name.log" | tail -n 60
    echo "fuzz target $name failed (status $status); the input is in $artifacts"
    exit 1
  fi
done
