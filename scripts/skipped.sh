#!/usr/bin/env bash
# Lists every test case a ctest run skipped, with the reason it gave, from the run's log (the
# argument, or Testing/Temporary/LastTest.log): a line with their count, then one line each,
# "  <entry>: <Suite.Case>: <reason>". Prints nothing when none skipped. The lines it reads are the
# test main's "Skipped Suite.Case: reason" (tests/common/TestMain.cpp).
set -euo pipefail
log=${1:-Testing/Temporary/LastTest.log}
[ -f "$log" ] || exit 0
skipped=$(awk '
    /^[0-9]+\/[0-9]+ Test: / { entry = $3; next }
    /^Skipped [^ ]+: / && entry != "" { sub(/^Skipped /, ""); print "  " entry ": " $0 }' "$log")
[ -n "$skipped" ] || exit 0
echo "$(printf '%s\n' "$skipped" | wc -l) test case(s) skipped:"
printf '%s\n' "$skipped"
