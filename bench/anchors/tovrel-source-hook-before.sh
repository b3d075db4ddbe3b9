#!/bin/sh
# The anchor of bench_HookScriptBench: the shared hook script as it was in one file, with its awk
# programs inline and no session lock, kept to be timed beside the installed form.
# Tovrel's shared hook script: turns one hook call of an Activity Source into its receipt, so that
# Tovrel's Auto mode knows the source is working.
#
#   tovrel-source-hook.sh ACTION
#
# ACTION is one of:
#   working | active | turn-start   the source does local work        (receipt "active")
#   not-working | waiting           the source waits or is idle       (receipt "waiting")
#   tool-begin                      a local tool starts               (one more tools entry,
#                                                                      receipt "active")
#   tool-end                        that tool finishes                (its tools entry goes; the
#                                                                      receipt keeps its status,
#                                                                      but for an answered
#                                                                      question: "active")
#   stop                            the session is over               (receipt removed)
#
# Each receipt written carries, as `since`, the moment it was written (to the nanosecond where date
# tells it, else the second): a tool's end refreshes only the receipt's modification time (its
# heartbeat), so `since` keeps when its state was last set, which Tovrel weighs against what a
# tool's own session log says. A heartbeat is set to the start of its second, so a modification
# time within the `since` second is the write's own or that second's start, never a later
# heartbeat's. Where the system tells it, `uptime` is the same moment in seconds after boot, which a
# step of the wall clock does not move. A tool's permission question is marked `asked`: the tool
# then runs only once the user approved it, so the end of the last tool in flight after it means
# the turn goes on. A hook whose payload names no transcript keeps the one the receipt has.
#
# The source is named by the environment: TOVREL_SOURCE_KEY (or TOVREL_SOURCE_NAME),
# TOVREL_SOURCE_SLUG (its folder under ~/.tovrel/sources), TOVREL_SOURCE_DISPLAY, and optionally
# TOVREL_SOURCE_TRANSCRIPT_PREFIXES (folders, each ending in "/", joined by ":"), TOVREL_SESSION_ID
# and TOVREL_SOURCE_PID (the tool's long-lived process). Standard input is the tool's hook payload
# (a JSON object); the session id, working folder, transcript and tool id are taken from its own
# top-level keys where present.
#
# The script never evaluates what it is given, writes only inside ~/.tovrel/sources, replaces each
# receipt whole (written beside it, then renamed over it; a tool's end only touches it) and always
# exits 0, so a hook never fails or blocks the tool that runs it: the payload is read in one pass
# in bounded memory, and a tool that never closes standard input is given up on after
# PAYLOAD_SECS. ~/.tovrel and ~/.tovrel/sources may be symbolic links (a dotfiles setup); a
# source's own folder and everything in it never are. POSIX sh; needs only ps, awk, dd, fold, getconf,
# sleep, mktemp, mkdir, rmdir, mv, rm, touch, date, find (and perl, where date tells no fractions).

LC_ALL=C
export LC_ALL
umask 077
set -f

PAYLOAD_SECS=10

action=${1-}
case $action in
    working | active) status=active ;;
    # A turn's start weighs the tools folder against when it began (turn_began).
    turn-start) status=active started=$(date +%s 2>/dev/null) ;;
    not-working | waiting) status=waiting ;;
    tool-begin) status=active ;;
    tool-end) status= ;;
    stop) status= ;;
    *) exit 0 ;;
esac

# --- helpers

# Awk functions shared by the programs below. procstat(id): the command name, parent and start (in
# clock ticks since boot) of process `id` from /proc, into pcomm, pparent and pstart; 0 where the
# system has no /proc or the process is gone. shell(c): whether command name `c` is a shell.
proc_awk='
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
'

# What the hook is told, worked out in one awk run: the fields of the payload and the names made
# of them and of the environment. Input: the payload, a JSON object, cut into lines by fold (so no
# line is long, however long a value is; a line end means nothing). Only the object's own
# top-level keys count (a "tool_use_id" inside "tool_input" is not the tool's), and a key's first
# occurrence wins. Values are decoded (escapes, \u with surrogate pairs) and cut at MAXV bytes.
# Every input line costs a fixed number of passes, so the time is linear in the payload; reading
# stops at the end of the top-level object. Output, one a line: the folder slug, the session's
# receipt name, the tool's pid, the transcript, the working folder, the terminal, the tool's entry
# name, the session id the payload gave when it is a plain id (any may be empty), and "asks" when
# the hook is the tool's permission question. Every name is a safe file name, every value fits on
# one line.
# shellcheck disable=SC2016 # an awk program: awk expands its own variables
told_parser='
BEGIN {
    MAXV = 4096
    HEX = "0123456789abcdef"
    wanted["transcript_path"]; wanted["transcriptPath"]; wanted["session_id"]; wanted["sessionId"]
    wanted["conversation_id"]; wanted["conversationId"]; wanted["cwd"]; wanted["tool_use_id"]
    wanted["toolUseId"]; wanted["hook_event_name"]; wanted["hookName"]; wanted["notification_type"]
    depth = 0; instr = 0; expectkey = 1; carry = ""
}
function hexval(h,    i, v) {
    h = tolower(h); v = 0
    for (i = 1; i <= 4; i++) v = v * 16 + index(HEX, substr(h, i, 1)) - 1
    return v
}
function utf8(cp) {
    if (cp < 32 || cp == 127) return ""
    if (cp == 133 || cp == 8232 || cp == 8233) return ""
    if (cp < 128) return sprintf("%c", cp)
    if (cp < 2048) return sprintf("%c%c", 192 + int(cp / 64), 128 + cp % 64)
    if (cp < 65536) return sprintf("%c%c%c", 224 + int(cp / 4096), 128 + int(cp / 64) % 64, 128 + cp % 64)
    return sprintf("%c%c%c%c", 240 + int(cp / 262144), 128 + int(cp / 4096) % 64, 128 + int(cp / 64) % 64, 128 + cp % 64)
}
# One \u code unit; a high surrogate waits for its low half.
function unit(u,    out) {
    if (u >= 55296 && u < 56320) { out = high ? utf8(65533) : ""; high = u; return out }
    if (u >= 56320 && u < 57344) {
        if (high) { out = utf8(65536 + (high - 55296) * 1024 + (u - 56320)); high = 0; return out }
        return utf8(65533)
    }
    out = high ? utf8(65533) : ""
    high = 0
    return out utf8(u)
}
# Text that is no \u escape ends a high surrogate still waiting for its low half.
function plain(s) {
    if (s != "" && high) { s = utf8(65533) s; high = 0 }
    return s
}
# Appends a piece of string text to the value being read. \001 stands for an escaped backslash,
# \002 for an escaped quote.
function take(t,    n, parts, i, p) {
    if (length(cur) >= MAXV) return
    if (!index(t, "\\")) t = plain(t)
    else {
        gsub(/\\[bfnrt]/, "", t)
        gsub(/\\\//, "/", t)
        if (index(t, "\\u")) {
            n = split(t, parts, /\\u/)
            t = plain(parts[1])
            for (i = 2; i <= n; i++) {
                p = parts[i]
                if (p ~ /^[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]/) {
                    t = t unit(hexval(substr(p, 1, 4)))
                    p = substr(p, 5)
                }
                t = t plain(p)
            }
        } else t = plain(t)
        gsub(/\\/, "", t)
    }
    gsub(/[\003-\037\177]/, "", t)
    gsub(/\302\205|\342\200\250|\342\200\251/, "", t)
    gsub(/\001/, "\\", t)
    gsub(/\002/, "\"", t)
    cur = cur t
    if (length(cur) > MAXV) cur = substr(cur, 1, MAXV)
}
function opened(    ) {
    cur = ""; high = 0
    if (depth == 1 && expectkey) target = "key"
    else if (depth == 1 && (key in wanted) && !(key in got)) target = "value"
    else if (depth == 2 && roots && firstroot && !("workspace_roots" in got)) target = "root"
    else target = ""
}
function closed() {
    if (high) cur = cur utf8(65533)
    if (target == "key") key = cur
    else if (target == "value") got[key] = cur
    else if (target == "root") got["workspace_roots"] = cur
    if (depth == 2 && roots) firstroot = 0
    target = ""
}
{
    line = $0
    gsub(/[\001\002]/, "", line)
    line = carry line
    carry = ""
    gsub(/\\\\/, "\001", line)
    # An escape cut by the line end is finished on the next line.
    if (match(line, /\\(u[0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?)?$/)) {
        carry = substr(line, RSTART)
        line = substr(line, 1, RSTART - 1)
    }
    gsub(/\\"/, "\002", line)
    gsub(/[][{}:,"]/, "\n&\n", line)
    n = split(line, tok, "\n")
    for (i = 1; i <= n; i++) {
        t = tok[i]
        if (t == "") continue
        if (instr) {
            if (t == "\"") { instr = 0; closed() }
            else if (target != "") take(t)
            continue
        }
        if (t == "\"") { instr = 1; opened(); continue }
        if (t == "{" || t == "[") {
            if (depth == 0 && t != "{") exit
            if (depth == 1 && t == "[" && !expectkey && key == "workspace_roots") { roots = 1; firstroot = 1 }
            depth++
            continue
        }
        if (t == "}" || t == "]") {
            depth--
            if (depth == 1) roots = 0
            if (depth <= 0) exit
            continue
        }
        if (depth == 1 && t == ":") expectkey = 0
        else if (depth == 1 && t == ",") expectkey = 1
        else if (depth == 2 && roots && t == ",") firstroot = 0
        else if (depth == 0 && t !~ /^[ \t\r]*$/) exit
    }
}
function first(a, b, c, d) {
    if (got[a] != "") return got[a]
    if (got[b] != "") return got[b]
    if (c != "" && got[c] != "") return got[c]
    if (d != "" && got[d] != "") return got[d]
    return ""
}
# One safe file name out of outside text: only letters, digits, ".", "_" and "-"; never ".",
# "..", hidden, or ending in ".tools" (the suffix of a receipt tools folder). Cut before the suffix
# test, so that a long name cannot end in ".tools" once it is cut.
function safe(v) {
    gsub(/[^A-Za-z0-9._-]/, "_", v)
    v = substr(v, 1, 120)
    sub(/^\./, "_", v)
    sub(/\.tools$/, "_tools", v)
    return v
}
# A value for one receipt line: no control characters, no Unicode line breaks.
function oneline(v) {
    gsub(/[\001-\037\177]/, "", v)
    gsub(/\302\205|\342\200\250|\342\200\251/, "", v)
    return v
}
# The parent and the command name of process `id`, into parent[] and comm[]: from /proc where
# the system has it (no process to start), else from one listing of every process by ps.
function lookup(id,    path, line, f, c) {
    if (id in comm) return
    if (procstat(id)) {
        comm[id] = pcomm
        parent[id] = pparent
        return
    }
    if (listed) return
    listed = 1
    path = "ps -A -o pid= -o ppid= -o comm= 2>/dev/null"
    while ((path | getline line) > 0) {
        if (!match(line, /^[ \t]*[0-9]+[ \t]+[0-9]+[ \t]+/)) continue
        split(substr(line, 1, RLENGTH), f, " ")
        parent[f[1]] = f[2]
        c = substr(line, RLENGTH + 1)
        sub(/.*\//, "", c)
        sub(/^-/, "", c)
        comm[f[1]] = c
    }
    close(path)
}
# The long-lived process of the tool: the parent of a hook is often a short-lived shell
# (sh -c ...), so walk up past shells to the first other process. When only shells lead to the
# root of the session (a user ran this from an interactive shell), the outermost shell stands for
# the tool.
function toolpid(    id, c, hops, outer) {
    id = ppid
    outer = ""
    for (hops = 0; hops < 12 && id ~ /^[0-9]+$/ && id + 0 > 1; hops++) {
        lookup(id)
        if (!(id in comm)) break
        c = comm[id]
        if (shell(c)) outer = id
        else if (c == "" || c ~ /^(launchd|init|systemd|login|sshd|su|sudo|tmux.*|screen)$/) break
        else return id
        id = parent[id]
    }
    return outer
}
END {
    key = ENVIRON["TOVREL_SOURCE_KEY"]
    if (key == "") key = ENVIRON["TOVREL_SOURCE_NAME"]
    slug = ENVIRON["TOVREL_SOURCE_SLUG"]
    if (slug == "") {
        slug = tolower(key)
        gsub(/[^a-z0-9]/, "-", slug)
        gsub(/--*/, "-", slug)
        sub(/^-/, "", slug)
        sub(/-$/, "", slug)
        if (slug == "") slug = "source"
    }
    pid = ENVIRON["TOVREL_SOURCE_PID"]
    if (pid !~ /^[0-9]+$/) pid = toolpid()
    session = ENVIRON["TOVREL_SESSION_ID"]
    if (session == "") session = first("session_id", "sessionId", "conversation_id", "conversationId")
    # Letters, digits, "_" and "-" only: a name that can stand in a path as one folder, no more.
    bareid = ""
    if (session ~ /^[A-Za-z0-9][-A-Za-z0-9_]*$/ && length(session) <= 120) bareid = session
    if (session == "" && pid != "") session = "pid-" pid
    if (session == "") session = "default"
    # Never a name the monitor reads as an observed source: "state" (the heartbeat, in any case,
    # as the folders of a Mac ignore case) and "ext-...".
    session = safe(session)
    if (tolower(session) == "state" || session ~ /^ext-/) session = "_" session
    cwd = first("cwd", "workspace_roots")
    if (cwd == "") cwd = oneline(ENVIRON["PWD"])
    term = ENVIRON["TERM_PROGRAM"]
    if (term == "") term = ENVIRON["TOVREL_SOURCE_DISPLAY"]
    tool = first("tool_use_id", "toolUseId")
    print safe(slug)
    print session
    print pid
    print first("transcript_path", "transcriptPath")
    print cwd
    print oneline(term)
    print (tool == "" ? "" : safe(tool))
    print bareid
    # The tools name their question so: the hook of a permission request, or a notification of
    # one.
    event = first("hook_event_name", "hookName")
    kind = got["notification_type"]
    print (event ~ /^[Pp]ermissionRequest$/ || kind == "permission_prompt" || kind == "ToolPermission" ? "asks" : "")
}'

# Ends process $1 after PAYLOAD_SECS, unless this watchdog is ended first: its nap goes with it,
# however early the end comes. The end may come before the nap is started or before its pid is
# known, when the trap cannot end it; the nap is then ended once it is. The nap is killed outright:
# a TERM that reaches it between its fork and its exec is taken by the handler it inherited there,
# and lost.
watchdog() {
    nap='' ended=''
    trap 'ended=1; [ -z "$nap" ] || kill -s KILL "$nap" 2>/dev/null' TERM
    sleep "$PAYLOAD_SECS" &
    nap=$!
    [ -z "$ended" ] || { kill -s KILL "$nap" 2>/dev/null; exit 0; }
    wait "$nap" && [ -z "$ended" ] && kill "$1" 2>/dev/null
}

# What the hook is told, from the payload on descriptor 3 and the environment. dd passes on each
# block as it comes (it holds nothing back, so ending it loses nothing); fold cuts the stream into
# short lines. A tool that never closes its end is given up on once the watchdog ends the reader.
told_fields() {
    {
        dd bs=65536 <&3 2>/dev/null &
        reader=$!
        exec 3<&-
        watchdog "$reader" >/dev/null 2>&1 &
        timer=$!
        wait "$reader"
        kill "$timer" 2>/dev/null
    } 2>/dev/null | fold -b -w 4096 2>/dev/null | PWD=${PWD-} awk -v ppid="$PPID" "$proc_awk$told_parser" 2>/dev/null 3<&-
}

# A JSON string literal in the layout Tovrel's own writer uses ("/" written as "\/"), of text kept
# to one line; bytes that are not UTF-8 are dropped, so the file stays valid JSON.
json_string() {
    printf '%s' "$1" | awk '
        BEGIN { for (i = 1; i < 256; i++) code[sprintf("%c", i)] = i; printf "\"" }
        {
            n = length($0)
            for (i = 1; i <= n; i++) {
                c = substr($0, i, 1); b = code[c]
                if (b < 128) {
                    if (b < 32 || b == 127) continue
                    if (c == "\\" || c == "\"" || c == "/") printf "\\"
                    printf "%s", c
                    continue
                }
                k = b >= 194 && b <= 223 ? 1 : b >= 224 && b <= 239 ? 2 : b >= 240 && b <= 244 ? 3 : 0
                if (k == 0 || i + k > n) continue
                lo = 128; hi = 191
                if (b == 224) lo = 160
                if (b == 237) hi = 159
                if (b == 240) lo = 144
                if (b == 244) hi = 143
                ok = 1
                for (j = 1; j <= k; j++) {
                    d = code[substr($0, i + j, 1)]
                    if (d < (j == 1 ? lo : 128) || d > (j == 1 ? hi : 191)) ok = 0
                }
                if (!ok) continue
                s = substr($0, i, k + 1)
                i += k
                if (s == "\302\205" || s == "\342\200\250" || s == "\342\200\251") continue
                printf "%s", s
            }
        }
        END { printf "\"" }'
}

# Writes $2 as the whole content of file $1: into a new hidden file of the source folder first
# (where the monitor never looks; created afresh, so never a link someone put there), then renamed
# over $1 in one step.
replace_file() {
    [ -d "$1" ] && return 1
    tmp=$(mktemp "$dir/.tovrel-tmp.XXXXXXXX" 2>/dev/null) || return 1
    if printf '%s' "$2" >"$tmp" 2>/dev/null && mv -f "$tmp" "$1" 2>/dev/null; then
        return 0
    fi
    rm -f "$tmp" 2>/dev/null
    return 1
}

# A shared folder (~/.tovrel, ~/.tovrel/sources): created 0700 when missing; it may be a link.
shared_dir() {
    [ -d "$1" ] || mkdir -p "$1" 2>/dev/null
    [ -d "$1" ]
}

# A folder of the source's own: created 0700 when missing, and never a symbolic link that could
# lead elsewhere.
own_dir() {
    [ -L "$1" ] && return 1
    # A concurrent hook of the same session may make it first.
    [ -d "$1" ] || mkdir "$1" 2>/dev/null
    [ -d "$1" ] && [ ! -L "$1" ]
}

# --- what the hook is told

# The payload comes from a tool only, never from a terminal a user runs this in.
if [ -t 0 ]; then exec 3</dev/null; else exec 3<&0; fi
told=$(told_fields)
exec 3<&-
{
    IFS= read -r slug
    IFS= read -r session
    IFS= read -r pid
    IFS= read -r transcript
    IFS= read -r cwd
    IFS= read -r term
    IFS= read -r tool
    IFS= read -r plain_id
    IFS= read -r asks
} <<EOF
$told
EOF
[ -n "$slug" ] || exit 0
key=${TOVREL_SOURCE_KEY:-${TOVREL_SOURCE_NAME-}}
display=${TOVREL_SOURCE_DISPLAY-}

# A host shared by two tools must not report for the wrong one: a transcript outside this source's
# folders belongs to another source. A path that climbs with ".." proves nothing and is outside.
if [ -n "$transcript" ] && [ -n "${TOVREL_SOURCE_TRANSCRIPT_PREFIXES-}" ]; then
    inside=no
    case $transcript in
        */../* | */.. | */./* | */.) ;;
        *)
            old_ifs=$IFS
            IFS=:
            for prefix in $TOVREL_SOURCE_TRANSCRIPT_PREFIXES; do
                # An empty entry (from "::" or an edge colon) names no folder; as "/" it would admit all.
                case $prefix in '') continue ;; */) ;; *) prefix="$prefix/" ;; esac
                case $transcript in "$prefix"?*) inside=yes ;; esac
            done
            IFS=$old_ifs
            ;;
    esac
    [ "$inside" = yes ] || exit 0
fi

[ -n "${HOME-}" ] || exit 0

# Copilot hands its log's path to agentStop alone; every hook names the session, and the log is
# always in the session's own folder.
if [ -z "$transcript" ] && [ "$key" = Copilot ] && [ -n "$plain_id" ]; then
    transcript="$HOME/.copilot/session-state/$plain_id/events.jsonl"
fi

base="$HOME/.tovrel"
sources="$base/sources"
dir="$sources/$slug"
active="$dir/active"
receipt="$active/$session"
tools="$receipt.tools"

shared_dir "$base" && shared_dir "$sources" && own_dir "$dir" && own_dir "$active" || exit 0

# --- the action

# The receipt's transcript as the last hook left it: a hook whose payload names none (most of
# Copilot's) must not lose the one an earlier hook gave.
kept_transcript() {
    [ -f "$receipt" ] && [ ! -L "$receipt" ] || return 0
    kept=
    {
        while IFS= read -r line; do
            case $line in tx=?*) kept=${line#tx=} ;; esac
        done <"$receipt"
    } 2>/dev/null
    printf '%s' "$kept"
}

# Whether $1 is a moment in seconds with a fraction.
fine_time() {
    case $1 in
        *[!0-9.]* | .* | *. | *.*.*) return 1 ;;
        *.*) return 0 ;;
    esac
    return 1
}

write_receipt() {
    # Finer than the second where the system tells it (a hook's change and a log record in the same
    # second are put in order by it): GNU date's %N, else perl's clock (a Mac's date has no %N),
    # else the second.
    since=$(date +%s.%N 2>/dev/null)
    fine_time "$since" || since=$(perl -MTime::HiRes=time -e 'printf("%.6f\n", time)' 2>/dev/null)
    fine_time "$since" || since=$(date +%s 2>/dev/null)
    case $since in '' | *[!0-9.]* | .* | *.*.*) since= ;; esac
    # The same moment after boot, where the system tells it (on the clock process start times are
    # counted on, which a step of the wall clock does not move).
    up=
    [ -r /proc/uptime ] && { read -r up _ </proc/uptime; } 2>/dev/null
    case $up in '' | *[!0-9.]* | .* | *.*.*) up= ;; esac
    [ -n "$transcript" ] || transcript=$(kept_transcript)
    text="$1
"
    [ -n "$pid" ] && text="${text}pid=$pid
"
    [ -n "$cwd" ] && text="${text}cwd=$cwd
"
    [ -n "$term" ] && text="${text}term=$term
"
    [ -n "$transcript" ] && text="${text}tx=$transcript
"
    [ -n "$since" ] && text="${text}since=$since
"
    [ -n "$since" ] && [ -n "$up" ] && text="${text}uptime=$up
"
    # A question waits on the tools in flight; it stands until the receipt's next write.
    [ "$1" = waiting ] && [ "$asks" = asks ] && text="${text}asked=yes
"
    replace_file "$receipt" "$text"
}

# The moment, in UTC as touch -d takes it, two seconds before this hook was started: where the
# system shows processes' starts (/proc), the start of the outermost shell the tool ran it through
# (sh -c ..., a wrapper), so that a hook whose shells were slow to start on a busy machine still
# dates from its event, though never more than ten seconds before its own start (a shell that had
# long been running is no part of this hook); else from its elapsed time as ps gives it (to the
# second; a reading of more than ten minutes is none: ps can print nonsense for a process just
# started on a busy machine); else from the clock's reading this hook took first thing. Fails
# without a clock, so that nothing is removed on a guess.
turn_began() {
    now=$(date +%s 2>/dev/null)
    hz='' etime=''
    if [ -r "/proc/$$/stat" ] && [ -r /proc/uptime ]; then
        hz=$(getconf CLK_TCK 2>/dev/null)
    else
        etime=$(ps -o etime= -p "$$" 2>/dev/null)
    fi
    awk -v now="$now" -v started="$started" -v hz="$hz" -v e="$etime" -v self="$$" "$proc_awk"'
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
            s = t % 86400; z = (t - s) / 86400 + 719468
            era = int(z / 146097); doe = z - era * 146097
            yoe = int((doe - int(doe / 1460) + int(doe / 36524) - int(doe / 146096)) / 365)
            doy = doe - (365 * yoe + int(yoe / 4) - int(yoe / 100))
            mp = int((5 * doy + 2) / 153)
            d = doy - int((153 * mp + 2) / 5) + 1
            m = mp < 10 ? mp + 3 : mp - 9
            y = yoe + era * 400 + (m <= 2)
            printf "%04d-%02d-%02dT%02d:%02d:%02dZ\n", y, m, d, int(s / 3600), int(s % 3600 / 60), s % 60
        }'
}

# Whether the receipt waits on a question (status "waiting", marked asked) and no tool is in flight
# any more.
answered() {
    first=yes asked=
    {
        while IFS= read -r line; do
            if [ -n "$first" ]; then
                [ "$line" = waiting ] || return 1
                first=
            fi
            case $line in asked=yes) asked=yes ;; esac
        done <"$receipt"
    } 2>/dev/null
    [ -n "$asked" ] || return 1
    set +f
    for entry in "$tools"/*; do
        [ -f "$entry" ] && { set -f; return 1; }
    done
    set -f
    return 0
}

# The tools folder, when it is really ours (a link put in its place is never followed).
tools_dir() {
    [ -d "$tools" ] && [ ! -L "$tools" ]
}

case $action in
    stop)
        rm -f "$receipt" 2>/dev/null
        rm -rf "$tools" 2>/dev/null
        ;;
    tool-begin)
        [ -n "$tool" ] || tool="tool-$$"
        # Each call makes its own entry, so tools of one session that begin at once all count.
        # Whatever already stands at that name (a link above all) is left as it is. Tovrel removes a
        # tools folder it finds empty, which can happen between the folder's making and the entry's:
        # then both are made again.
        entry="$tools/$tool"
        tries=0
        while [ "$tries" -lt 3 ] && own_dir "$tools"; do
            # Not ":": a failed redirection of a special built-in would end the script.
            [ -e "$entry" ] || [ -L "$entry" ] || { true >"$entry"; } 2>/dev/null
            if [ -e "$entry" ] || [ -L "$entry" ]; then break; fi
            tries=$((tries + 1))
        done
        write_receipt "$status"
        ;;
    tool-end)
        ended=
        if ! tools_dir; then
            :
        elif [ -n "$tool" ]; then
            [ -f "$tools/$tool" ] && rm -f "$tools/$tool" 2>/dev/null && ended=yes
        else
            # Without an id any one entry stands for this tool; rm fails for an entry that a
            # concurrent tool-end took first, and the next is tried.
            set +f
            for entry in "$tools"/*; do
                [ -f "$entry" ] && rm "$entry" 2>/dev/null && ended=yes && break
            done
            set -f
        fi
        # A tool's end says nothing of what the session does now: it may come after the session
        # went idle (an aborted turn, whose events each run a hook of their own, in any order).
        # So it makes the session working again only where the receipt waits on a question about
        # the tools in flight and the last of them ended: the question was answered, the tool ran,
        # and the turn goes on until its own end. Otherwise the receipt keeps its status line and
        # fields, only its heartbeat is refreshed, in place, where no other hook's write can be
        # undone by it; a session without a receipt gets none. Without a clock's reading it is
        # refreshed to now.
        if [ -f "$receipt" ] && [ ! -L "$receipt" ]; then
            if [ -n "$ended" ] && answered; then
                write_receipt active
            else
                beat=$(date -u +%Y-%m-%dT%H:%M:%SZ 2>/dev/null)
                case $beat in
                    [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z)
                        touch -c -d "$beat" "$receipt" 2>/dev/null ;;
                    *) touch -c "$receipt" 2>/dev/null ;;
                esac
            fi
        fi
        ;;
    turn-start)
        # A new turn: the tools left over from an interrupted one no longer run. The hook of a tool
        # of this turn may run at the same time as this one and write first, so only the entries
        # written before this hook's process started go (to the second, less a margin that
        # rounding cannot eat up); never one written since.
        if tools_dir && began=$(turn_began) && ref=$(mktemp "$dir/.tovrel-turn.XXXXXXXX" 2>/dev/null); then
            if touch -d "$began" "$ref" 2>/dev/null; then
                find "$tools/." ! -name . -prune -type f ! -newer "$ref" -exec rm -f {} + 2>/dev/null
            fi
            rm -f "$ref" 2>/dev/null
            # Only while empty: a tool that began meanwhile keeps it (or makes it again).
            rmdir "$tools" 2>/dev/null
        fi
        write_receipt "$status"
        ;;
    *)
        write_receipt "$status"
        ;;
esac

# First run of a source without a recipe: name it, so that it can be listed and trusted.
recipe="$dir/source.json"
if [ -n "$key" ] && [ ! -e "$recipe" ] && [ ! -L "$recipe" ]; then
    json="{
"
    [ -n "$display" ] && json="$json  \"displayName\" : $(json_string "$display"),
"
    json="$json  \"method\" : \"reported\",
  \"name\" : $(json_string "$key"),
  \"schema\" : \"app.gettovrel.activity-source.v1\",
  \"type\" : \"reported\"
}"
    replace_file "$recipe" "$json"
fi

exit 0
