#!/usr/bin/env bash
# As root (sudo scripts/install.sh): builds the application of this checkout and installs it as the
# helper requires (set-group-ID to its group, root's files), in root's tree of the checkout
# (build-dir.sh: outside a checkout of another user's), then starts the simulated launchd of the
# checkout's Mac (build/simmac-root), the Mac that the user's Tovrel and simmac work on, as a Mac has
# its launchd from its start: it runs the helper daemon once the helper is set up and approved.
# --stop stops that launchd, and its daemon with it, and no other.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "install.sh: only root installs the application and starts launchd: sudo scripts/install.sh" >&2
  exit 2
fi
stop=false
case "${1:-}" in
  --stop) stop=true ;;
  "") ;;
  *) echo "usage: scripts/install.sh [--stop]" >&2; exit 2 ;;
esac
# The checkout's Mac, whatever the caller's environment names.
unset SIMMAC_ROOT
. scripts/build-dir.sh
if $stop; then
  if [ ! -x "$dir/bin/simmac" ]; then echo "install.sh: nothing installed in $dir" >&2; exit 1; fi
  exec "$dir/bin/simmac" launchd stop
fi
scripts/setup.sh
scripts/build.sh --application
"$dir/bin/simmac" launchd start
echo "Installed for the helper: $dir/bin/Tovrel"
