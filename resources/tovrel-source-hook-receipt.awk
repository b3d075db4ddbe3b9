# What a hook's mark makes of its session's receipt as it stands, where that decides the mark's
# steps: worked out in one run of awk under the session's lock (with tovrel-source-hook-lib.awk), for
# the two marks of tovrel-source-hook-plan.awk's plan that ask for it. Each operand is one fact,
# name=value, as the hook script found it (never read as a file); what is printed is one more step
# of the plan, or nothing.
#   mark=end receipt=PATH ending=NAME entry=NAME...
#       A tool's end: the receipt (its path only when it stands as a regular file, never a link),
#       the tools entry that ends, and each entry in flight. Prints "answered SINCE" where the
#       receipt waits on a question (status "waiting", marked `asked`) and the ending tool is the
#       last in flight: the tool runs only once the user approved it, so its end means the turn
#       goes on, until the turn's own end. SINCE is the question's `since`, which the receipt's
#       write carries as `answered`, so that a record of the tool's own log that ends the turn after
#       the question ends it, also when the record was written before this hook.
#   mark=turn since= hz= etime= started= self=
#       A turn's start over a tools folder: the clock's reading, the system's clock ticks a second
#       or the hook's elapsed time by ps, the clock's second the hook took first thing, the hook
#       script's pid. Prints "prune MOMENT": the tools entries written before MOMENT go, as the
#       tools of an interrupted turn no longer run. The hook of a tool of this turn may have begun
#       before this one took the lock, so only the entries written before this hook's process
#       started go (to the second, less a margin that rounding cannot eat up); never one written
#       since.
#
# A receipt carries, as `since`, the moment it was written: a tool's end that sets no state refreshes
# only the heartbeat, so `since` keeps when its state was last set, which Tovrel weighs against what
# a tool's own session log says. A heartbeat is set to the start of its second, so a modification
# time within the `since` second is the write's own or that second's start, never a later
# heartbeat's. `uptime` is the same moment in seconds after boot, which a step of the wall clock
# does not move. A hook whose payload names no transcript keeps the one the receipt has.

# Whether the receipt waits on a question and no tool but `ending` is in flight; its `since` into
# asked_since.
function answered(path, ending,    line, n, asked, i) {
    if (path == "" || ending == "") return 0
    while ((getline line < path) > 0) {
        if (++n == 1 && line != "waiting") break
        if (line == KEY_ASKED "=yes") asked = 1
        else if (index(line, KEY_SINCE "=") == 1 && length(line) > length(KEY_SINCE) + 1)
            asked_since = substr(line, length(KEY_SINCE) + 2)
    }
    close(path)
    if (n == 0 || !asked) return 0
    for (i = 1; i <= nentries; i++)
        if (entries[i] != ending) return 0
    return 1
}
# When a turn's hook began, in UTC as touch -d takes it: two seconds before the hook was started.
# Where the system shows processes' starts (/proc, with hz= its clock ticks a second), the start of
# the outermost shell the tool ran it through (sh -c ..., a wrapper) above the script, so that a hook
# whose shells were slow to start on a busy machine still dates from its event, though never more
# than ten seconds before its own start (a shell that had long been running is no part of this
# hook); else from its elapsed time as ps gives it (to the second; a reading of more than ten
# minutes is none: ps can print nonsense for a process just started on a busy machine); else from
# the clock's reading the hook took first thing. Without a clock's reading now, none: nothing is
# removed on a guess.
function turnbegan(now, hz, e, started, self,    secs, own, first, hops, up, u, n, part, i, t) {
    if (now !~ /^[0-9]+$/) return ""
    secs = -1
    if (hz ~ /^[0-9]+$/ && hz > 0 && procstat(self) && pstart ~ /^[0-9]+$/ &&
        (getline up < "/proc/uptime") > 0) {
        close("/proc/uptime")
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
    else return ""
    return utc(t)
}

BEGIN {
    for (i = 1; i < ARGC; i++) {
        eq = index(ARGV[i], "=")
        if (!eq) continue
        name = substr(ARGV[i], 1, eq - 1)
        if (name == "entry") entries[++nentries] = substr(ARGV[i], eq + 1)
        else arg[name] = substr(ARGV[i], eq + 1)
    }
    if (arg["mark"] == "end" && answered(arg["receipt"], arg["ending"]))
        print "answered " asked_since
    else if (arg["mark"] == "turn") {
        since = arg["since"]
        began = turnbegan(since ~ /^[0-9]/ ? int(since) : "", arg["hz"], arg["etime"], arg["started"], arg["self"])
        if (began != "") print "prune " began
    }
    exit
}
