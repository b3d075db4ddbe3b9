#!/bin/sh
# The command the scripted model has each tool run: it lasts $1 seconds, and says in its folder
# whether it runs (.tick-running holds its pid) and when it ended (.tick-done), so the check reads
# the tool's real run rather than guessing it from the screen. The tools refuse a bare `sleep`.
n=${1:-5}
echo $$ > .tick-running
i=0
while [ "$i" -lt "$n" ]; do
    sleep 1
    i=$((i + 1))
done
rm -f .tick-running
echo "$n" >> .tick-done
echo "ticked $n"
