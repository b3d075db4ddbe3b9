#!/bin/sh
# A hook of the user's own that takes its time ($1 seconds), as one that notifies or runs the
# project's tests does. It says beside itself whether it runs (.NAME-running, NAME being $2) and
# that it ran (a line in .NAME-done, and one in .NAME-procs: its pid, parent, group, session and start), so
# the check reads the hook's real run.
n=${1:-3}
name=${2:-hook}
dir=$(dirname "$0")
cat >/dev/null
# Its process, parent, group, session and start, to tell whether the tool runs it in a session of
# its own, and when.
read -r _ _ _ ppid pgrp sid _ </proc/$$/stat
echo "$$ $ppid $pgrp $sid $(date +%s.%N)" >>"$dir/.$name-procs"
: > "$dir/.$name-running"
i=0
while [ "$i" -lt "$n" ]; do
    sleep 1
    i=$((i + 1))
done
rm -f "$dir/.$name-running"
echo "$n" >> "$dir/.$name-done"
