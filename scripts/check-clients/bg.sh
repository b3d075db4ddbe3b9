#!/bin/sh
# The background job the scripted model has a tool start: a loop that never ends, as a file
# watcher's or a dev server's, whose short runs (each `sleep`) come and go under it. .bg-running
# holds its pid; each run adds a line to .bg.log, so the check sees that it goes on.
echo $$ > .bg-running
while :; do
    sleep 3
    date +%T >> .bg.log
done
