#!/bin/sh
# shellcheck disable=SC2317 # the marks are functions that mark() runs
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
#                                                                      question whose tool was
#                                                                      not cancelled: "active")
#   stop                            the session is over               (receipt removed)
#
# Each receipt written carries, as `since`, the moment it was written (to the nanosecond where date
# tells it, else the second): a tool's end that sets no state refreshes only the receipt's
# modification time (its heartbeat), so `since` keeps when its state was last set, which Tovrel
# weighs against what a tool's own session log says. A heartbeat is set to the start of its second,
# so a modification time within the `since` second is the write's own or that second's start, never
# a later heartbeat's. Where the system tells it, `uptime` is the same moment in seconds after boot,
# which a step of the wall clock does not move. A tool's permission question is marked `asked`: the
# tool then runs only once the user approved it, so the end of the last tool in flight after it
# means the turn goes on, unless the tool's end says the user cancelled it; that write is marked
# `answered` with the question's `since`, the turn it carries on. A hook whose payload names no
# transcript keeps the one the receipt has.
#
# The source is named by the environment: TOVREL_SOURCE_KEY (or TOVREL_SOURCE_NAME),
# TOVREL_SOURCE_SLUG (its folder under ~/.tovrel/sources), TOVREL_SOURCE_DISPLAY, and optionally
# TOVREL_SOURCE_TRANSCRIPT_PREFIXES (folders, each ending in "/", joined by ":"), TOVREL_SESSION_ID
# and TOVREL_SOURCE_PID (the tool's long-lived process). Standard input is the tool's hook payload
# (a JSON object); the session id, working folder, transcript and tool id are taken from its own
# top-level keys where present.
#
# The script is the entry; what it works out is done by awk programs installed beside it, each a
# file of its own that can be run alone:
#   tovrel-source-hook-payload.awk   the payload and the environment, read once, as the names and
#                                    fields the marks use
#   tovrel-source-hook-lib.awk       what the other programs share: processes, the clock's dates
#   tovrel-source-hook-turn.awk      when a turn's hook began (turn-start)
#   tovrel-source-hook-json.awk      a JSON string (the source's first recipe)
# The script reads the payload, checks the transcript against the source's folders, and runs the
# action's mark: one function each (end_session, begin_tool, end_tool, start_turn, write_receipt),
# each run whole by mark() under the session's lock, since each reads the receipt and writes it
# again, and two hooks of one session at once (an aborted turn's events each run one) must never
# undo each other's write.
#
# The script never evaluates what it is given, writes only inside ~/.tovrel/sources, replaces each
# receipt whole (written beside it, then renamed over it, or only touched where a tool's end sets
# no state) and always exits 0, so a hook never fails or blocks the tool that runs it: the payload
# is read in one pass in bounded memory, a tool that never closes standard input is given up on
# after PAYLOAD_SECS, and a lock left by a killed hook holds the next one up a few seconds at most.
# ~/.tovrel and ~/.tovrel/sources may be symbolic links (a dotfiles setup); a source's own folder
# and everything in it never are. POSIX sh; needs only ps, awk, dd, fold, getconf, sleep, mktemp,
# mkdir, rmdir, mv, rm, touch, date, find (and perl, where date tells no fractions).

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

# The folder of the script's awk programs: its own (a tool runs it by its path, as its wrapper does).
case $0 in
    */*) lib=${0%/*} ;;
    *) lib="${HOME-}/.tovrel/bin" ;;
esac
[ -r "$lib/tovrel-source-hook-payload.awk" ] || exit 0

# --- helpers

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
    } 2>/dev/null | fold -b -w 4096 2>/dev/null | PWD=${PWD-} awk -v ppid="$PPID" \
        -f "$lib/tovrel-source-hook-lib.awk" -f "$lib/tovrel-source-hook-payload.awk" 2>/dev/null 3<&-
}

# A JSON string literal of text kept to one line (tovrel-source-hook-json.awk).
json_string() {
    printf '%s' "$1" | awk -f "$lib/tovrel-source-hook-json.awk"
}

# Writes $2 as the whole content of file $1: into a new hidden file of the source folder first
# (where the monitor never looks; created afresh, so never a link someone put there), then renamed
# over $1 in one step.
replace_file() {
    [ -d "$1" ] && return 1
    # Named by this process, made only where no file stands (noclobber opens it exclusively, never
    # through a link); where one does, a name of mktemp's.
    tmp="$dir/.tovrel-tmp.$$"
    if ! new_file "$tmp" "$2"; then
        tmp=$(mktemp "$dir/.tovrel-tmp.XXXXXXXX" 2>/dev/null) || return 1
        { printf '%s' "$2" >"$tmp"; } 2>/dev/null || { rm -f "$tmp" 2>/dev/null; return 1; }
    fi
    mv -f "$tmp" "$1" 2>/dev/null && return 0
    rm -f "$tmp" 2>/dev/null
    return 1
}

# Makes file $1 with the content $2, only where nothing stands at its name: in one step by the shell
# itself, which opens it exclusively under noclobber. (Noclobber opens what is no regular file, a
# FIFO that would block or a link to one, so a name where anything stands is refused first.)
new_file() {
    [ -e "$1" ] || [ -L "$1" ] && return 1
    set -C
    { printf '%s' "$2" >"$1"; } 2>/dev/null
    made=$?
    set +C
    return "$made"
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
    IFS= read -r cancelled
    IFS= read -r beat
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
    # An approved tool's end, which carries on the turn of the question written at answered_at.
    [ "$1" = active ] && [ -n "${answered_at-}" ] && text="${text}answered=$answered_at
"
    replace_file "$receipt" "$text"
}

# The moment, in UTC as touch -d takes it, two seconds before this hook was started
# (tovrel-source-hook-turn.awk tells how); fails without a clock.
turn_began() {
    now=$(date +%s 2>/dev/null)
    hz='' etime=''
    if [ -r "/proc/$$/stat" ] && [ -r /proc/uptime ]; then
        hz=$(getconf CLK_TCK 2>/dev/null)
    else
        etime=$(ps -o etime= -p "$$" 2>/dev/null)
    fi
    awk -v now="$now" -v started="$started" -v hz="$hz" -v e="$etime" -v self="$$" \
        -f "$lib/tovrel-source-hook-lib.awk" -f "$lib/tovrel-source-hook-turn.awk" 2>/dev/null
}

# Whether the receipt waits on a question (status "waiting", marked asked) and no tool but the one
# at $1 is in flight; the question's `since` goes into question_since.
answered() {
    first=yes asked='' question_since=''
    {
        while IFS= read -r line; do
            if [ -n "$first" ]; then
                [ "$line" = waiting ] || return 1
                first=
            fi
            case $line in
                asked=yes) asked=yes ;;
                since=?*) question_since=${line#since=} ;;
            esac
        done <"$receipt"
    } 2>/dev/null
    [ -n "$asked" ] || return 1
    set +f
    for entry in "$tools"/*; do
        [ "$entry" != "$1" ] && [ -f "$entry" ] && { set -f; return 1; }
    done
    set -f
    return 0
}

# The tools folder, when it is really ours (a link put in its place is never followed).
tools_dir() {
    [ -d "$tools" ] && [ ! -L "$tools" ]
}

# The receipt's heartbeat, refreshed in place (its status and fields stay), to the start of the
# second the hook read its payload in; without a clock's reading, to now.
heartbeat() {
    case $beat in
        [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z)
            touch -c -d "$beat" "$receipt" 2>/dev/null ;;
        *) touch -c "$receipt" 2>/dev/null ;;
    esac
}

end_session() {
    rm -f "$receipt" 2>/dev/null
    rm -rf "$tools" 2>/dev/null
}

begin_tool() {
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
}

# A tool's end says nothing of what the session does now: it may come after the session went idle
# (an aborted turn, whose events each run a hook of their own, in any order). So it makes the
# session working again only where the receipt waits on a question about the tools in flight and
# the last of them ends, unless the user cancelled it: the question was answered, the tool ran,
# and the turn goes on until its own end. That write is marked `answered` with the question's
# moment, so that a record of the tool's own log that ends the turn after the question ends it,
# also when the record was written before this hook. Otherwise the receipt keeps its status line
# and fields, only its heartbeat is refreshed; a session without a receipt gets none. The entry
# goes last, as the lock is given up (gone): a poll between the write and its removal would see the
# question with no tool in flight.
end_tool() {
    ending=
    if ! tools_dir; then
        :
    elif [ -n "$tool" ]; then
        [ -f "$tools/$tool" ] && ending="$tools/$tool"
    else
        # Without an id any one entry stands for this tool.
        set +f
        for entry in "$tools"/*; do
            [ -f "$entry" ] && { ending=$entry; break; }
        done
        set -f
    fi
    if [ -f "$receipt" ] && [ ! -L "$receipt" ]; then
        if [ -n "$ending" ] && [ -z "$cancelled" ] && answered "$ending"; then
            answered_at=$question_since
            write_receipt active
        else
            heartbeat
        fi
    fi
    gone=$ending
}

# A new turn: the tools left over from an interrupted one no longer run. The hook of a tool of this
# turn may have begun before this one took the lock, so only the entries written before this hook's
# process started go (to the second, less a margin that rounding cannot eat up); never one written
# since.
start_turn() {
    if tools_dir && began=$(turn_began) && ref=$(mktemp "$dir/.tovrel-turn.XXXXXXXX" 2>/dev/null); then
        if touch -d "$began" "$ref" 2>/dev/null; then
            find "$tools/." ! -name . -prune -type f ! -newer "$ref" -exec rm -f {} + 2>/dev/null
        fi
        rm -f "$ref" 2>/dev/null
        # Only while empty: a tool that began meanwhile keeps it (or makes it again).
        rmdir "$tools" 2>/dev/null
    fi
    write_receipt "$status"
}

# --- the session's lock

# Each mark reads the receipt (its transcript, its question) and writes it again, or removes it;
# two hooks of one session at once (an aborted turn's events each run one) would otherwise undo
# each other's write. So every mark runs whole under the session's lock: a file beside the
# session's folders (hidden, where the monitor never looks), made in one step where none stands
# (new_file) and holding the pid of its owner. A lock whose owner is gone (a hook killed while it
# held it) is taken over at once; one whose owner is not yet named or still runs is waited for
# through LOCK_TRIES short naps (a few seconds), then taken over all the same, so that a hook never
# holds up its tool for long. A lock is removed only as it was judged: one that another hook took
# over meanwhile names that hook.
LOCK_TRIES=150
lock="$dir/.tovrel-lock.$session"
held='' answered_at='' gone=''

# The pid the lock names, into owner (empty when it names none yet).
lock_owner() {
    owner=
    { IFS= read -r owner <"$lock"; } 2>/dev/null
    case $owner in *[!0-9]*) owner= ;; esac
}

take_lock() {
    tries=0
    until new_file "$lock" "$$
"; do
        tries=$((tries + 1))
        [ "$tries" -le $((LOCK_TRIES + 10)) ] || return 1
        if [ -L "$lock" ] || { [ -e "$lock" ] && [ ! -f "$lock" ]; }; then
            # Not a lock (a link, a FIFO or a folder in its place): it goes, and is never opened.
            rm -f "$lock" 2>/dev/null
            continue
        fi
        lock_owner
        if { [ -n "$owner" ] && ! kill -0 "$owner" 2>/dev/null; } || [ "$tries" -ge "$LOCK_TRIES" ]; then
            stale=$owner
            lock_owner
            [ "$owner" != "$stale" ] || rm -f "$lock" 2>/dev/null
        else
            sleep 0.02 2>/dev/null || sleep 1
        fi
    done
    held=yes
}

# Gives up the lock, removing first the file the mark left to go with it (gone), in one rm.
drop_lock() {
    [ -n "$held" ] || { [ -z "$gone" ] || rm -f "$gone" 2>/dev/null; return 0; }
    held=
    lock_owner
    if [ "$owner" = "$$" ]; then
        rm -f ${gone:+"$gone"} "$lock" 2>/dev/null
    elif [ -n "$gone" ]; then
        rm -f "$gone" 2>/dev/null
    fi
}

# Runs the mark "$@" under the session's lock; a hook ended meanwhile leaves no lock behind.
mark() {
    trap 'drop_lock; exit 0' HUP INT TERM
    take_lock
    "$@"
    drop_lock
    trap - HUP INT TERM
}

case $action in
    stop) mark end_session ;;
    tool-begin) mark begin_tool ;;
    tool-end) mark end_tool ;;
    turn-start) mark start_turn ;;
    *) mark write_receipt "$status" ;;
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
