#!/usr/bin/env bash
# Runs Tovrel on the simulated Mac (installs and builds what is missing first).
# --installed, as an ordinary user: builds the application in the user's tree (build/bin/simmac),
# has root install it and start the launchd of the user's Mac (sudo scripts/install.sh), then starts
# that installed Tovrel as the user, with the user's home, on the user's Mac (build/simmac-root):
# the build that the helper daemon serves.
set -euo pipefail
cd "$(dirname "$0")/.."
asInstalled=false
if [ "${1:-}" = "--installed" ]; then
  asInstalled=true
  shift
fi
scripts/setup.sh
if ! $asInstalled; then
  scripts/build.sh
  # The tree the build just made (build/, or root's own for root in a checkout of another user's),
  # not whatever build/ holds: build-dir.sh reads no argument of this script's.
  dir=$(set --; . scripts/build-dir.sh; printf '%s' "$dir")
  exec "$dir/bin/Tovrel" "$@"
fi
if [ "$(id -u)" -eq 0 ]; then
  echo "run.sh --installed: run it as the user whose Tovrel it starts; root's is scripts/run.sh" >&2
  exit 2
fi
# The checkout's Mac, the one root's launchd runs on.
unset SIMMAC_ROOT
scripts/build.sh --application
sudo scripts/install.sh
dir=$(set --; . scripts/build-dir.sh; printf '%s' "$installed")
exec "$dir/bin/Tovrel" "$@"
