# What a hook's mark makes of its session's receipt, worked out in one run of awk under the session's
# lock (run with tovrel-source-hook-lib.awk): the receipt as it stands is read and its next state
# decided here, and the hook script carries out the plan printed. Each operand is one fact,
# name=value, as the script found it (never read as a file):
#   mark=        begin | end | turn | stop | write (as tovrel-source-hook-call.awk names it)
#   status=      the status the mark sets (active, waiting), or none
#   since=       the clock's reading in seconds, to the nanosecond where the system tells it;
#                none when the script has not read it yet
#   receipt=     the receipt's path, only when it stands as a regular file (never a link)
#   pid= cwd= term= tx= tool= asks= cancelled= beat=   what the hook was told
#   self=        the hook script's pid
#   tools=yes    the session's tools folder stands, really a folder; entry= each of its files
#   hz= etime= started=   for a turn's start: the system's clock ticks a second, or the hook's
#                elapsed time by ps, or the clock's second the hook took first thing
# The plan, one step a line, carried out in order:
#   clock          run again with the clock's reading (nothing is done before)
#   entry NAME     make the tools entry NAME
#   prune MOMENT   remove the tools entries written before MOMENT, then the folder if empty
#   touch [MOMENT] refresh the receipt's heartbeat to MOMENT, or to now
#   gone WHAT      remove, as the lock is given up: "receipt", "tools", or "entry NAME"
#   write          the receipt's whole new text follows, to the end (so it comes last)
#
# A receipt carries, as `since`, the moment it was written: a tool's end that sets no state refreshes
# only the heartbeat, so `since` keeps when its state was last set, which Tovrel weighs against what
# a tool's own session log says. A heartbeat is set to the start of its second, so a modification
# time within the `since` second is the write's own or that second's start, never a later
# heartbeat's. `uptime` is the same moment in seconds after boot, which a step of the wall clock
# does not move. A tool's permission question is marked `asked`: the tool then runs only once the
# user approved it, so the end of the last tool in flight after it means the turn goes on, unless
# the tool's end says the user cancelled it; that write is marked `answered` with the question's
# `since`, the turn it carries on. A hook whose payload names no transcript keeps the one the
# receipt has.

function readreceipt(path,    line, n) {
    rexists = path != ""
    if (!rexists) return
    while ((getline line < path) > 0) {
        if (++n == 1) rstatus = line
        if (line == "asked=yes") rasked = 1
        else if (line ~ /^since=./) rsince = substr(line, 7)
        else if (line ~ /^tx=./) rtx = substr(line, 4)
    }
    close(path)
}
# A moment in seconds, with or without a fraction.
function seconds(t) {
    return t ~ /^[0-9]+(\.[0-9]+)?$/
}
function uptime(    line, u) {
    if ((getline line < "/proc/uptime") <= 0) return ""
    close("/proc/uptime")
    split(line, u, " ")
    return seconds(u[1]) ? u[1] : ""
}
# The receipt's whole text with status `st`: the fields known, the clock's reading, and the marks of
# a question and of its answer.
function write(st, answeredat,    tx, up) {
    tx = arg["tx"] != "" ? arg["tx"] : rtx
    print "write"
    print st
    if (arg["pid"] != "") print "pid=" arg["pid"]
    if (arg["cwd"] != "") print "cwd=" arg["cwd"]
    if (arg["term"] != "") print "term=" arg["term"]
    if (tx != "") print "tx=" tx
    if (seconds(since)) {
        print "since=" since
        up = uptime()
        if (up != "") print "uptime=" up
    }
    # A question waits on the tools in flight; it stands until the receipt's next write.
    if (st == "waiting" && arg["asks"] == "asks") print "asked=yes"
    # An approved tool's end, which carries on the turn of the question written at answeredat.
    if (st == "active" && answeredat != "") print "answered=" answeredat
}
# Whether the receipt waits on a question (status "waiting", marked asked) and no tool but `ending`
# is in flight.
function answered(ending,    i) {
    if (rstatus != "waiting" || !rasked) return 0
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
    mark = arg["mark"]; status = arg["status"]; since = arg["since"]
    readreceipt(arg["receipt"])

    if (mark == "stop") {
        # The session is over.
        print "gone receipt"
        print "gone tools"
    } else if (mark == "begin") {
        # Each call makes its own entry, so tools of one session that begin at once all count.
        print "entry " (arg["tool"] != "" ? arg["tool"] : "tool-" arg["self"])
        write(status)
    } else if (mark == "end") {
        # A tool's end says nothing of what the session does now: it may come after the session
        # went idle (an aborted turn, whose events each run a hook of their own, in any order). So
        # it makes the session working again only where the receipt waits on a question about the
        # tools in flight and the last of them ends, unless the user cancelled it: the question was
        # answered, the tool ran, and the turn goes on until its own end. That write is marked
        # `answered` with the question's moment, so that a record of the tool's own log that ends
        # the turn after the question ends it, also when the record was written before this hook.
        # Otherwise the receipt keeps its status line and fields, only its heartbeat is refreshed;
        # a session without a receipt gets none. The entry goes last, as the lock is given up: a
        # poll between the write and its removal would see the question with no tool in flight.
        ending = ""
        if (arg["tool"] != "") {
            for (i = 1; i <= nentries; i++)
                if (entries[i] == arg["tool"]) ending = arg["tool"]
        } else if (nentries) ending = entries[1]  # without an id any one entry stands for this tool
        work = rexists && ending != "" && arg["cancelled"] == "" && answered(ending)
        if (work && since == "") { print "clock"; exit }
        if (ending != "") print "gone entry " ending
        if (work) write("active", rsince)
        else if (rexists && arg["beat"] ~ /^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z$/)
            print "touch " arg["beat"]
        else if (rexists) print "touch"
    } else if (mark == "turn") {
        # A new turn: the tools left over from an interrupted one no longer run. The hook of a tool
        # of this turn may have begun before this one took the lock, so only the entries written
        # before this hook's process started go (to the second, less a margin that rounding cannot
        # eat up); never one written since.
        if (arg["tools"] == "yes") {
            began = turnbegan(since ~ /^[0-9]/ ? int(since) : "", arg["hz"], arg["etime"], arg["started"], arg["self"])
            if (began != "") print "prune " began
        }
        write(status)
    } else if (mark == "write") write(status)
    exit
}
