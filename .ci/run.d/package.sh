#!/usr/bin/env bash
# The Debian package: builds it from the tested build directory, installs it into a temporary root
# and checks the installed server, korvanectl and the dashboard there.
set -euo pipefail
cd "$(dirname "$0")/../.."
packaging/test-package.sh build
