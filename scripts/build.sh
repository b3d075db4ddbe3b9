#!/usr/bin/env bash
# Configures and builds into build/ (or build-asan/ with --sanitize; see build-dir.sh for root).
# --application builds only what running the application takes (the CMake target `application`).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/build-dir.sh
extra=()
targets=()
for arg in "$@"; do
  case "$arg" in
    --sanitize) extra+=(-DTOVREL_SANITIZE=ON -DTOVREL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
    --application) targets=(--target application) ;;
    *) echo "usage: scripts/build.sh [--sanitize] [--application]" >&2; exit 2 ;;
  esac
done
if [ -n "$machine" ]; then
  mkdir -p -m 0755 "$dir"
  extra+=(-DTOVREL_SIM_DEFAULT_ROOT="$machine")
  # The user's Mac is made by the user, so that root's processes find it there and make nothing of
  # root's in the user's tree.
  setpriv --reuid="$(stat -c %u .)" --regid="$(stat -c %g .)" --clear-groups mkdir -p "$machine"
fi
cmake -S . -B "$dir" "${extra[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)" "${targets[@]}"
