#!/usr/bin/env bash
# Runs Tovrel on the simulated Mac (installs and builds what is missing first).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
# The tree the build just made (build/, or build-root/ for root in a checkout of another user's),
# not whatever build/ holds: build-dir.sh reads no argument of this script's.
dir=$(set --; . scripts/build-dir.sh; printf '%s' "$dir")
exec "$dir/bin/Tovrel" "$@"
