# Functions the hook script's awk programs share about processes. procstat(id): the command name, parent and start (in
# clock ticks since boot) of process `id` from /proc, into pcomm, pparent and pstart; 0 where the
# system has no /proc or the process is gone. shell(c): whether command name `c` is a shell.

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
