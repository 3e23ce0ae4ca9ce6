#!/usr/bin/env bash
# The dashboard in a real browser: headless Chromium through Selenium opens it against a running
# server, logs in with the token, watches two clients arrive and kicks one. The screenshots stay
# in build/admin-test-output.
set -euo pipefail
cd "$(dirname "$0")/../.."

missing=()
for tool in /usr/bin/chromium /usr/bin/chromedriver; do
  [ -x "$tool" ] || missing+=("$tool")
done
/usr/bin/python3 -c 'import selenium' 2>/dev/null || missing+=(python3-selenium)
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "${CI:-}" = true ]; then
    echo "admin-browser: missing ${missing[*]} (apt-get install chromium chromium-driver python3-selenium)"
    exit 1
  fi
  echo "admin-browser: skipped, missing ${missing[*]} (apt-get install chromium chromium-driver python3-selenium)"
  exit 0
fi
build=${BUILD_DIR:-build}
[ -x "$build/korvane-server" ] || cmake --build "$build" -j"$(nproc)"
# Debian's python, which has Debian's selenium (a python on PATH may be another one).
timeout 180 /usr/bin/python3 tests/external/dashboard_test.py "$build/korvane-server" "$build/admin-test-output"
