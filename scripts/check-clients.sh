#!/usr/bin/env bash
# Checks Tovrel against the real AI tools, for a maintainer to run when a tool updates.
#
#   scripts/check-clients.sh [TOOL...]      TOOL: copilot gemini-0.61.0 gemini-0.72.0 claude codex qwen opencode
#
# Each tool's pinned version is installed from npm into a cache of the check's own
# (${XDG_CACHE_HOME:-$HOME/.cache}/tovrel-check-clients; TOVREL_CHECK_CACHE overrides it), then run in
# its terminal interface under tmux, in a HOME of its own, against a scripted model on 127.0.0.1
# (check-clients/model.py). Tovrel (build/bin/Tovrel, offscreen, on a simulated Mac of its own) runs
# in Auto with that tool trusted and connects it itself. The check prompts for a tool run, lets the
# turn end, interrupts a tool with Escape and with Ctrl+C, prompts again and exits; it answers a
# question 40 s late with a slow model after the tool, leaves a question unanswered until the Mac
# naps and then answers it, and leaves one unanswered beside a loop an earlier tool left running,
# interrupts an approved tool with Escape and with Ctrl+C and waits out the grace after it,
# reading ~/.tovrel/status.json and `simmac status` as it goes; with the user's own slow hooks at the
# question and at the turn's end (Tovrel's own slowed too), and for Claude Code with a
# slow status line in each place it reads one (the managed settings in an /etc of the lane's own, as
# root); with the model asking for four tool calls in one answer, then Escape during such a turn.
# Each tool runs in up to nine lanes
# side by side (a HOME, a Tovrel and a simulated Mac each), all lanes of all tools at once, so a full
# run takes about the two grace periods a lane waits out (7-8 minutes; CHECK_CLIENTS_JOBS=N runs at
# most N lanes at once, CHECK_CLIENTS_LANES=loop,cancel,hooks only those lanes). It prints one table, a
# row per tool and case, and exits 1 when a case failed. It needs the npm registry, so the test
# suite does not run it. Build first (scripts/build.sh, or TOVREL_BUILD_DIR=...).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOVREL_BUILD_DIR:-$root/build}
cache=${TOVREL_CHECK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tovrel-check-clients}

for tool in tmux npm python3; do
    command -v "$tool" >/dev/null || { echo "check-clients: $tool is needed (apt-get install $tool)" >&2; exit 2; }
done
for bin in Tovrel simmac; do
    [ -x "$build/bin/$bin" ] || { echo "check-clients: $build/bin/$bin is missing: build first" >&2; exit 2; }
done
mkdir -p "$cache"

# Every process of the run carries this token, so the end of the run finds each one, the daemons a
# tool leaves behind included, and nothing of anyone else's.
token=$$-$(date +%s)
driver=
# shellcheck disable=SC2317  # run by the trap
cleanup() {
    if [ -n "$driver" ] && kill -0 "$driver" 2>/dev/null; then
        kill -TERM "$driver" 2>/dev/null || true
        wait "$driver" 2>/dev/null || true
    fi
    python3 "$root/scripts/check-clients/drive.py" --end "$token"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

python3 "$root/scripts/check-clients/drive.py" --cache "$cache" --tovrel "$build/bin/Tovrel" \
    --simmac "$build/bin/simmac" --token "$token" --jobs "${CHECK_CLIENTS_JOBS:-0}" "$@" &
driver=$!
set +e
wait "$driver"
rc=$?
driver=
exit $rc
