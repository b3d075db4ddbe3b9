# The receipt's keys, the one list of them: the awk programs spell each key by its name here, the
# hook script by the plan that tovrel-source-hook-plan.awk tells it, and the application's reader
# by a header generated from these lines (sources/CMakeLists.txt), so that a key is changed or added
# here alone. One key a line, as KEY_NAME = "key".
BEGIN {
    KEY_PID = "pid"
    KEY_CWD = "cwd"
    KEY_TERM = "term"
    KEY_TX = "tx"
    KEY_SINCE = "since"
    KEY_UPTIME = "uptime"
    KEY_ASKED = "asked"
    KEY_ANSWERED = "answered"
}

# Functions the hook script's awk programs share. procstat(id): the command name, parent and start (in
# clock ticks since boot) of process `id` from /proc, into pcomm, pparent and pstart; 0 where the
# system has no /proc or the process is gone. shell(c): whether command name `c` is a shell. utc(t): moment `t` (whole seconds since
# 1970) in UTC as touch -d takes it. clock(): the wall clock's second now.

function procstat(id,    path, line, lp, rp, f) {
    path = "/proc/" id "/stat"
    if ((getline line < path) <= 0) return 0
    close(path)
    lp = index(line, "(")
    rp = match(line, /\)[^)]*$/)
    if (!lp || !rp) return 0
    pcomm = substr(line, lp + 1, rp - lp - 1)
    split(substr(line, rp + 2), f, " ")
    pparent = f[2]
    pstart = f[20]
    return 1
}
function shell(c) {
    return c ~ /^(sh|dash|bash|zsh|ksh|mksh|yash|fish|tcsh|csh)$/
}
function utc(t,    s, z, era, doe, yoe, doy, mp, d, m, y) {
    s = t % 86400; z = (t - s) / 86400 + 719468
    era = int(z / 146097); doe = z - era * 146097
    yoe = int((doe - int(doe / 1460) + int(doe / 36524) - int(doe / 146096)) / 365)
    doy = doe - (365 * yoe + int(yoe / 4) - int(yoe / 100))
    mp = int((5 * doy + 2) / 153)
    d = doy - int((153 * mp + 2) / 5) + 1
    m = mp < 10 ? mp + 3 : mp - 9
    y = yoe + era * 400 + (m <= 2)
    return sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", y, m, d, int(s / 3600), int(s % 3600 / 60), s % 60)
}
# srand() gives back the seed it replaces, and one without an argument seeds from the clock.
function clock() {
    srand()
    return srand()
}
