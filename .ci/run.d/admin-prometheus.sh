#!/usr/bin/env bash
# A real Prometheus server (Debian's package) scrapes the admin listener of a running server, and
# a series is read back through its query API; promtool checks the page.
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v prometheus >/dev/null || ! command -v promtool >/dev/null; then
  if [ "${CI:-}" = true ]; then
    echo "admin-prometheus: prometheus is missing (apt-get install prometheus)"
    exit 1
  fi
  echo "admin-prometheus: skipped, prometheus is missing (apt-get install prometheus)"
  exit 0
fi
build=${BUILD_DIR:-build}
[ -x "$build/korvane-server" ] || cmake --build "$build" -j"$(nproc)"
timeout 120 /usr/bin/python3 tests/external/prometheus_test.py "$build/korvane-server"
