#!/usr/bin/env bash
# Runs Tovrel on the simulated Mac (installs and builds what is missing first).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
exec build/bin/Tovrel "$@"
