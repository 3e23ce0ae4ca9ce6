#!/usr/bin/env bash
# Builds the server and starts it from the build directory. It forks into the background and
# serves on its defaults (port 5400, all interfaces) unless build/korvaneServer.conf says other.
# Stop it with: kill -TERM <pid>
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build
cmake --build build -j"$(nproc)" --target korvane-server
exec "$PWD/build/korvane-server"
