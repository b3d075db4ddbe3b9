#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test with failures shown.
# --sanitize builds and runs the suite under the address and undefined-behaviour sanitizers instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh "$@"
dir=build
[ "${1:-}" = "--sanitize" ] && dir=build-asan
cd "$dir"
ctest --output-on-failure -j"$(nproc)"
