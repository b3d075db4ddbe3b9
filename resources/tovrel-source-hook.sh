#!/bin/sh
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
# The source is named by the environment: TOVREL_SOURCE_KEY (or TOVREL_SOURCE_NAME),
# TOVREL_SOURCE_SLUG (its folder under ~/.tovrel/sources), TOVREL_SOURCE_DISPLAY, and optionally
# TOVREL_SOURCE_TRANSCRIPT_PREFIXES (folders, each ending in "/", joined by ":"), TOVREL_SESSION_ID
# and TOVREL_SOURCE_PID (the tool's long-lived process). Standard input is the tool's hook payload
# (a JSON object); the session id, working folder, transcript and tool id are taken from its own
# top-level keys where present.
#
# This script is the entry and does only what takes the file system or the clock; what is decided
# is decided by the awk programs installed beside it, each a file of its own that runs alone:
#   tovrel-source-hook-call.awk      what the hook is told: the payload and the environment, read
#                                    once, as the mark to make and the names and fields it uses
#   tovrel-source-hook-receipt.awk   what the mark makes of the session's receipt: read as it
#                                    stands, and the plan of its next state
#   tovrel-source-hook-lib.awk       what both share: processes, the clock's dates
# Each mark reads the receipt and writes it again, or removes it; two hooks of one session at once
# (an aborted turn's events each run one) must never undo each other's write, so the receipt's
# program runs, and its plan is carried out, whole under the session's lock.
#
# The script never evaluates what it is given, writes only inside ~/.tovrel/sources, replaces each
# receipt whole (written beside it, in the session's lock where nothing else goes with the lock,
# then renamed over it; only touched where a tool's end sets no state) and always exits 0, so a hook never fails or blocks the tool that runs it: the payload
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
LOCK_TRIES=150

# A turn's start is weighed against the moment its hook began: the clock's reading first thing is
# the last resort of telling it.
case ${1-} in turn-start) started=$(date +%s 2>/dev/null) ;; esac

# The folder of the programs: the script's own (a tool runs it by its path, as its wrapper does).
case $0 in
    */*) lib=${0%/*} ;;
    *) lib="${HOME-}/.tovrel/bin" ;;
esac
[ -r "$lib/tovrel-source-hook-call.awk" ] || exit 0

# --- the payload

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
    } 2>/dev/null | fold -b -w 4096 2>/dev/null | PWD=${PWD-} awk -v action="${1-}" -v ppid="$PPID" \
        -f "$lib/tovrel-source-hook-lib.awk" -f "$lib/tovrel-source-hook-call.awk" 2>/dev/null 3<&-
}

# The payload comes from a tool only, never from a terminal a user runs this in.
if [ -t 0 ]; then exec 3</dev/null; else exec 3<&0; fi
told=$(told_fields "${1-}")
exec 3<&-
told_plan='' recipe_text=''
{
    IFS= read -r mark
    IFS= read -r status
    IFS= read -r slug
    IFS= read -r session
    IFS= read -r pid
    IFS= read -r transcript
    IFS= read -r cwd
    IFS= read -r term
    IFS= read -r tool
    IFS= read -r asks
    IFS= read -r cancelled
    IFS= read -r beat
    part=
    while IFS= read -r line; do
        case $line in
            plan | recipe) part=$line ;;
            *) if [ "$part" = plan ]; then told_plan="$told_plan$line
"; else recipe_text="$recipe_text$line
"; fi ;;
        esac
    done
} <<EOF
$told
EOF
[ -n "$mark" ] && [ -n "$slug" ] || exit 0

# --- files

dir="$HOME/.tovrel/sources/$slug"
receipt="$dir/active/$session"
tools="$receipt.tools"
lock="$dir/.tovrel-lock.$session"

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

# A new hidden file of the source folder (where the monitor never looks; created afresh, so never a
# link someone put there) named $1.<this process>, or by mktemp where that name is taken, holding
# $2, into tmp.
new_temp() {
    tmp="$dir/$1.$$"
    new_file "$tmp" "$2" && return 0
    tmp=$(mktemp "$dir/$1.XXXXXXXX" 2>/dev/null) || return 1
    { printf '%s' "$2" >"$tmp"; } 2>/dev/null || { rm -f "$tmp" 2>/dev/null; return 1; }
}

# Writes $2 as the whole content of file $1: into a new file first, renamed over $1 in one step.
replace_file() {
    [ -d "$1" ] && return 1
    new_temp .tovrel-tmp "$2" || return 1
    mv -f "$tmp" "$1" 2>/dev/null && return 0
    rm -f "$tmp" 2>/dev/null
    return 1
}

# The tools folder, when it is really ours (a link put in its place is never followed).
tools_dir() {
    [ -d "$tools" ] && [ ! -L "$tools" ]
}

# The tools entry $1, made where nothing stands at its name (a link above all is left as it is).
# Tovrel removes a tools folder it finds empty, which can happen between the folder's making and
# the entry's: then both are made again.
make_entry() {
    entry="$tools/$1"
    tries=0
    while [ "$tries" -lt 3 ] && own_dir "$tools"; do
        # Not ":": a failed redirection of a special built-in would end the script.
        [ -e "$entry" ] || [ -L "$entry" ] || { true >"$entry"; } 2>/dev/null
        if [ -e "$entry" ] || [ -L "$entry" ]; then break; fi
        tries=$((tries + 1))
    done
}

# Removes the tools entries written before moment $1 (to the second, as touch -d takes it), then
# the folder while it is empty: a tool that began meanwhile keeps it (or makes it again).
prune() {
    tools_dir && new_temp .tovrel-turn "" || return 0
    gone_ref=$tmp
    if touch -d "$1" "$tmp" 2>/dev/null; then
        find "$tools/." ! -name . -prune -type f ! -newer "$tmp" -exec rm -f {} + 2>/dev/null
    fi
    rmdir "$tools" 2>/dev/null
}

# --- the clock

# This moment in seconds, into since: finer than the second where the system tells it (a hook's
# change and a log record in the same second are put in order by it): GNU date's %N, else perl's
# clock (a Mac's date has no %N), else the second.
now() {
    since=$(date +%s.%N 2>/dev/null)
    case $since in *.[0-9]*) ;; *) since= ;; esac
    case $since in *[!0-9.]*) since= ;; esac
    [ -n "$since" ] || since=$(perl -MTime::HiRes=time -e 'printf("%.6f\n", time)' 2>/dev/null) ||
        since=$(date +%s 2>/dev/null)
}

# --- the mark

# The receipt's program on the facts it weighs (the receipt as it stands, the tools in flight, the
# clock), into plan.
plan_mark() {
    set -- mark="$mark" status="$status" since="$since" pid="$pid" cwd="$cwd" term="$term" \
        tx="$transcript" tool="$tool" asks="$asks" cancelled="$cancelled" beat="$beat" self="$$" \
        hz="$hz" etime="$etime" started="${started-}"
    kept_receipt && set -- "$@" receipt="$receipt"
    if tools_dir; then
        set -- "$@" tools=yes
        set +f
        for entry in "$tools"/*; do
            [ -f "$entry" ] && set -- "$@" entry="${entry##*/}"
        done
        set -f
    fi
    plan=$(awk -f "$lib/tovrel-source-hook-lib.awk" -f "$lib/tovrel-source-hook-receipt.awk" "$@" 2>/dev/null)
}

# Carries out the plan, step by step.
carry_out() {
    text='' writing=''
    while IFS= read -r step; do
        if [ -n "$writing" ]; then
            text="$text$step
"
            continue
        fi
        case $step in
            write) writing=yes ;;
            'entry '?*) make_entry "${step#entry }" ;;
            'prune '?*) prune "${step#prune }" ;;
            'touch '?*) kept_receipt && touch -c -d "${step#touch }" "$receipt" 2>/dev/null ;;
            touch) kept_receipt && touch -c "$receipt" 2>/dev/null ;;
            'gone receipt') gone_receipt=$receipt ;;
            'gone tools') gone_tools=$tools ;;
            'gone entry '?*) tools_dir && [ -f "$tools/${step#gone entry }" ] && gone_entry="$tools/${step#gone entry }" ;;
        esac
    done <<EOF
$plan
EOF
    [ -z "$writing" ] || write_receipt "$text"
}

# Writes $1 as the receipt's whole text. Where nothing else goes with the lock, the text is written
# into the lock itself, which then becomes the receipt in one rename: the receipt is replaced whole
# and the lock given up in one step. (A hook that waits for the lock meanwhile finds it naming no
# owner, and waits on.)
write_receipt() {
    if [ -n "$held" ] && [ -z "$gone_entry$gone_ref" ] && [ ! -d "$receipt" ] && [ -f "$lock" ] && [ ! -L "$lock" ] &&
        lock_owner && [ "$owner" = "$$" ]; then
        held=
        { printf '%s' "$1" >"$lock"; } 2>/dev/null && mv -f "$lock" "$receipt" 2>/dev/null && return 0
        rm -f "$lock" 2>/dev/null
        return 1
    fi
    replace_file "$receipt" "$1"
}

# A mark sets a status only by writing the receipt, which carries the clock's reading; a tool's end
# asks for it where it writes one.
mark() {
    since='' hz='' etime=''
    [ -z "$status" ] || now
    if [ "$mark" = turn ]; then
        if [ -r "/proc/$$/stat" ] && [ -r /proc/uptime ]; then
            hz=$(getconf CLK_TCK 2>/dev/null)
        else
            etime=$(ps -o etime= -p "$$" 2>/dev/null)
        fi
    fi
    # The plan the hook was told holds where the receipt waits on no question.
    plan=$told_plan
    if [ -z "$plan" ] || waits; then
        plan_mark
        if [ "$plan" = clock ]; then
            now
            plan_mark
        fi
    fi
    carry_out
}

# Whether the receipt stands as a file of its own (never a link someone put in its place).
kept_receipt() {
    [ -f "$receipt" ] && [ ! -L "$receipt" ]
}

# Whether the receipt stands and waits (its status line).
waits() {
    kept_receipt || return 1
    first=
    { IFS= read -r first <"$receipt"; } 2>/dev/null
    [ "$first" = waiting ]
}

# --- the session's lock

# Every mark runs whole under the session's lock: a file beside the session's folders (hidden,
# where the monitor never looks), made in one step where none stands (new_file) and holding the pid
# of its owner. A lock whose owner is gone (a hook killed while it held it) is taken over at once;
# one whose owner is not yet named or still runs is waited for through LOCK_TRIES short naps (a few
# seconds), then taken over all the same, so that a hook never holds up its tool for long. A lock
# is removed only as it was judged: one that another hook took over meanwhile names that hook.
held='' gone_receipt='' gone_tools='' gone_entry='' gone_ref=''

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

# Gives up the lock, removing first, in one rm, what the mark left to go with it.
drop_lock() {
    set -- ${gone_receipt:+"$gone_receipt"} ${gone_tools:+"$gone_tools"} ${gone_entry:+"$gone_entry"} \
        ${gone_ref:+"$gone_ref"}
    if [ -n "$held" ]; then
        held=
        lock_owner
        [ "$owner" = "$$" ] && set -- "$@" "$lock"
    fi
    [ "$#" -eq 0 ] || rm -f ${gone_tools:+-r} "$@" 2>/dev/null
}

shared_dir "$HOME/.tovrel" && shared_dir "$HOME/.tovrel/sources" && own_dir "$dir" && own_dir "$dir/active" ||
    exit 0

# A hook ended meanwhile leaves no lock behind.
trap 'drop_lock; exit 0' HUP INT TERM
take_lock
mark
drop_lock
trap - HUP INT TERM

# First run of a source without a recipe: it is named, so that it can be listed and trusted.
recipe="$dir/source.json"
if [ -n "$recipe_text" ] && [ ! -e "$recipe" ] && [ ! -L "$recipe" ]; then
    replace_file "$recipe" "${recipe_text%?}"
fi

exit 0
