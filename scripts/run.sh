#!/usr/bin/env bash
# Builds the server and starts it from the build directory. It forks into the background, returns
# once it serves (or prints why it cannot and fails), and serves on its defaults (port 5400, all
# interfaces) unless build/korvaneServer.conf says other. Extra arguments go to the server, for
# example: scripts/run.sh --config "$HOME/korvane-dev.conf"
# Stop it with: kill -TERM "$(cat build/korvane-server.pid)"
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build
cmake --build build -j"$(nproc)" --target korvane-server
exec "$PWD/build/korvane-server" --pid-file "$PWD/build/korvane-server.pid" "$@"
