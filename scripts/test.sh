#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test with failures shown.
# --sanitize builds and runs the suite under the address and undefined-behaviour sanitizers instead.
# Tests that need root (ctest entries named .asRoot) skip as an ordinary user. The last lines list
# every case that skipped, with its reason, and say how to run those that need root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh "$@"
. scripts/build-dir.sh
root=$(pwd)
cd "$dir"
status=0
ctest --output-on-failure -j"$(nproc)" || status=$?

skipped=$("$root/scripts/skipped.sh" Testing/Temporary/LastTest.log)
if [ -n "$skipped" ]; then
    echo
    printf '%s\n' "$skipped"
    if [ "$(id -u)" -ne 0 ] && printf '%s\n' "$skipped" | grep -q ': needs root: '; then
        echo "Those that need root run with: sudo scripts/test.sh${1:+ $1}"
    fi
fi
exit "$status"
