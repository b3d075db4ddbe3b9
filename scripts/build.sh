#!/usr/bin/env bash
# Configures and builds into build/ (or build-asan/ with --sanitize; see build-dir.sh for root).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/build-dir.sh
extra=()
if [ "${1:-}" = "--sanitize" ]; then
  extra=(-DTOVREL_SANITIZE=ON -DTOVREL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
fi
cmake -S . -B "$dir" "${extra[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)"
