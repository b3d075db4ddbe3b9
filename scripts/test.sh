#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test with failures shown.
# --sanitize builds and runs the suite under the address and undefined-behaviour sanitizers instead.
# Tests that need root (ctest entries named .asRoot) skip as an ordinary user, and the last
# lines say how many did and how to run them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh "$@"
. scripts/build-dir.sh
cd "$dir"
status=0
ctest --output-on-failure -j"$(nproc)" || status=$?

# The skipped tests and the reason each gave, from ctest's log of this run.
log=Testing/Temporary/LastTest.log
skipped=$(awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $3; next }
    /^needs root: / && name != "" { print "  " name ": " $0; name = "" }' "$log" 2>/dev/null || true)
if [ -n "$skipped" ]; then
    count=$(printf '%s\n' "$skipped" | wc -l)
    echo
    echo "$count test(s) skipped because they need root:"
    printf '%s\n' "$skipped"
    echo "Run them with: sudo scripts/test.sh${1:+ $1}"
fi
exit "$status"
