# When a turn's hook began, for the hook script's turn-start (run with tovrel-source-hook-lib.awk):
# the moment, in UTC as touch -d takes it, two seconds before the hook was started. Where the system
# shows processes' starts (/proc, with -v hz= its clock ticks a second), the start of the outermost
# shell the tool ran it through (sh -c ..., a wrapper) above process -v self=, so that a hook whose
# shells were slow to start on a busy machine still dates from its event, though never more than
# ten seconds before its own start (a shell that had long been running is no part of this hook);
# else from its elapsed time -v e= as ps gives it (to the second; a reading of more than ten minutes
# is none: ps can print nonsense for a process just started on a busy machine); else from the
# clock's reading -v started= the hook took first thing. -v now= is the clock's reading now, in
# seconds; without it the program fails, so that nothing is removed on a guess.
BEGIN {
    if (now !~ /^[0-9]+$/) exit 1
    secs = -1
    if (hz ~ /^[0-9]+$/ && hz > 0 && procstat(self) && pstart ~ /^[0-9]+$/ &&
        (getline up < "/proc/uptime") > 0) {
        own = pstart; first = pstart
        for (hops = 0; hops < 12 && pparent + 0 > 1 && procstat(pparent); hops++) {
            if (!shell(pcomm) || pstart !~ /^[0-9]+$/ || own - pstart > 10 * hz) break
            if (pstart < first) first = pstart
        }
        split(up, u, " ")
        if (u[1] ~ /^[0-9]+(\.[0-9]+)?$/) {
            secs = int(u[1] - first / hz)
            if (secs < 0) secs = 0
        }
    }
    if (secs < 0) {
        gsub(/[ \t]/, "", e)
        if (e ~ /^[0-9]+:[0-9]+(:[0-9]+)?$/) {
            n = split(e, part, ":")
            secs = 0
            for (i = 1; i <= n; i++) secs = secs * 60 + part[i]
            if (secs > 600) secs = -1
        }
    }
    if (secs >= 0) t = now - secs - 2
    else if (started ~ /^[0-9]+$/) t = started - 2
    else exit 1
    print utc(t)
}
