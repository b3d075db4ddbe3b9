#!/bin/sh
# Tovrel's shared hook script: turns one hook call of an Activity Source into its receipt, so that
# Tovrel's Auto mode knows the source is working.  Usage: tovrel-source-hook.sh ACTION, one of
#   working | active | turn-start   the source does local work   (receipt "active")
#   not-working | waiting           it waits or is idle          (receipt "waiting")
#   tool-begin | tool-end           a local tool starts, ends    (a tools entry more, less; a begin
#                                   sets "active", an end only the heartbeat, but for an answered
#                                   question: "active")
#   stop                            the session is over          (receipt removed)
# The source is named by the environment: TOVREL_SOURCE_KEY (or TOVREL_SOURCE_NAME),
# TOVREL_SOURCE_SLUG, TOVREL_SOURCE_DISPLAY, and optionally TOVREL_SOURCE_TRANSCRIPT_PREFIXES
# (folders ending in "/", joined by ":"), TOVREL_SESSION_ID and TOVREL_SOURCE_PID. Standard input is
# the tool's hook payload.
#
# This entry does only what takes the file system or the clock. The awk programs beside it decide,
# each a file that runs alone: tovrel-source-hook-plan.awk reads the payload once and tells the
# mark's plan and the receipt's text (its header lists the steps), -receipt.awk decides what needs
# the receipt as it stands, -recipe.awk names a new source, -lib.awk is what they share. Each plan
# is carried out whole under the session's lock (tovrel-source-hook-lock.sh, sourced), so that two
# hooks of one session at once (an aborted turn's events each run one) never undo each other's write.
#
# It never evaluates what it is given, writes only inside ~/.tovrel/sources (~/.tovrel and
# ~/.tovrel/sources may be links, a source's own folder and all in it never are), replaces a receipt
# whole (written beside it, then renamed over it) and exits 0: the payload is read in one pass in
# bounded memory, a tool that never closes standard input is given up on after PAYLOAD_SECS, and a
# lock left by a killed hook holds the next one up a few seconds at most, the rest of what killed
# hooks left goes at the next hook of the source. Where the session's lock cannot be had, or was
# taken over while this hook stalled, it writes nothing and exits 1 with one line on standard error
# (the one failing status that no tool takes for a veto: Claude Code and Qwen veto at 2, Gemini at
# any status but 0 and 1). POSIX sh; needs only ps,
# awk, dd, fold, getconf, sleep, mktemp, mkdir, rmdir, mv, rm, touch, date, find (and perl, where
# date tells no fractions).

LC_ALL=C
export LC_ALL
umask 077
set -f

PAYLOAD_SECS=10

# A turn's start is weighed against the moment its hook began: the clock's reading first thing is
# the last resort of telling it.
case ${1-} in turn-start) started=$(date +%s 2>/dev/null) ;; esac

# The folder of the programs: the script's own (a tool runs it by its path, as its wrapper does).
case $0 in
    */*) lib=${0%/*} ;;
    *) lib="${HOME-}/.tovrel/bin" ;;
esac
[ -r "$lib/tovrel-source-hook-plan.awk" ] && [ -r "$lib/tovrel-source-hook-lock.sh" ] || exit 0
# shellcheck source=resources/tovrel-source-hook-lock.sh
. "$lib/tovrel-source-hook-lock.sh"

# Ends process $1 after PAYLOAD_SECS, unless ended first: its nap goes with it, however early the
# end comes (before the nap's pid is known, it is ended once it is). The nap is killed outright: a
# TERM between its fork and its exec is taken by the handler it inherited there, and lost.
watchdog() {
    nap='' ended=''
    trap 'ended=1; [ -z "$nap" ] || kill -s KILL "$nap" 2>/dev/null' TERM
    sleep "$PAYLOAD_SECS" &
    nap=$!
    [ -z "$ended" ] || { kill -s KILL "$nap" 2>/dev/null; exit 0; }
    wait "$nap" && [ -z "$ended" ] && kill "$1" 2>/dev/null
}

# The plan's program on the payload (descriptor 3). dd passes on each block as it comes (it holds
# nothing back, so ending it loses nothing); fold cuts the stream into short lines.
told_plan() {
    {
        dd bs=65536 <&3 2>/dev/null &
        reader=$!
        exec 3<&-
        watchdog "$reader" >/dev/null 2>&1 &
        timer=$!
        wait "$reader"
        kill "$timer" 2>/dev/null
    } 2>/dev/null | fold -b -w 4096 2>/dev/null | PWD=${PWD-} awk -v action="${1-}" -v ppid="$PPID" -v self="$$" \
        -f "$lib/tovrel-source-hook-lib.awk" -f "$lib/tovrel-source-hook-plan.awk" 2>/dev/null 3<&-
}

# A shared folder, made when missing; a folder of the source's own (a concurrent hook may make it
# first), never a link that could lead elsewhere.
shared_dir() { [ -d "$1" ] || mkdir -p "$1" 2>/dev/null; [ -d "$1" ]; }
own_dir() { [ ! -L "$1" ] && { [ -d "$1" ] || mkdir "$1" 2>/dev/null; } && [ -d "$1" ] && [ ! -L "$1" ]; }

# Makes file $1 holding $2 where nothing stands at its name, in one step under noclobber (which
# would open a FIFO or a link to one: a name where anything stands is refused first).
new_file() {
    [ -e "$1" ] || [ -L "$1" ] && return 1
    set -C
    { printf '%s' "$2" >"$1"; } 2>/dev/null && made=0 || made=1
    set +C
    return "$made"
}

# A new hidden file (where the monitor never looks) $1.<pid>, or by mktemp, holding $2, into tmp.
new_temp() {
    tmp="$dir/$1.$$"
    new_file "$tmp" "$2" && return 0
    tmp=$(mktemp "$dir/$1.$$.XXXXXXXX" 2>/dev/null) || return 1
    { printf '%s' "$2" >"$tmp"; } 2>/dev/null || { rm -f "$tmp" 2>/dev/null; return 1; }
}

# Writes $2 as the whole content of file $1: into a file of its own first, renamed over $1.
replace_file() {
    [ ! -d "$1" ] && new_temp .tovrel-tmp "$2" || return 1
    mv -f "$tmp" "$1" 2>/dev/null && return 0
    rm -f "$tmp" 2>/dev/null
    return 1
}

tools_dir() { [ -d "$tools" ] && [ ! -L "$tools" ]; }
kept_receipt() { [ -f "$receipt" ] && [ ! -L "$receipt" ]; }

# This moment in seconds, finer than the second where the system tells it (a hook's change and a log
# record of one second are put in order by it), into since: date's %N, else perl (a Mac's date).
now() {
    since=$(date +%s.%N 2>/dev/null)
    case $since in *.[0-9]*) ;; *) since= ;; esac
    case $since in *[!0-9.]*) since= ;; esac
    [ -n "$since" ] || since=$(perl -MTime::HiRes=time -e 'printf("%.6f\n", time)' 2>/dev/null) ||
        since=$(date +%s 2>/dev/null)
}

# The receipt's program on the facts it weighs ("$@"), into said.
ask() {
    said=$(awk -f "$lib/tovrel-source-hook-lib.awk" -f "$lib/tovrel-source-hook-receipt.awk" "$@" </dev/null 2>/dev/null)
}

# The plan's steps, each as tovrel-source-hook-plan.awk tells it.
step() {
    case $1 in
        'entry '?*)
            # Tovrel removes a tools folder it finds empty, maybe before the entry is made: then both
            # are made again. A link at its name is left as it is. (Not ":", whose failed redirection
            # would end the script.)
            changing
            entry="$tools/${1#entry }" tries=0
            while [ "$tries" -lt 3 ] && own_dir "$tools" && [ ! -e "$entry" ] && [ ! -L "$entry" ]; do
                { true >"$entry"; } 2>/dev/null
                tries=$((tries + 1))
            done ;;
        prune)
            tools_dir || return 0
            now
            if [ -r "/proc/$$/stat" ] && [ -r /proc/uptime ]; then
                etime='' hz=$(getconf CLK_TCK 2>/dev/null)
            else
                hz='' etime=$(ps -o etime= -p "$$" 2>/dev/null)
            fi
            ask mark=turn since="$since" hz="$hz" etime="$etime" started="${started-}" self="$$"
            case $said in 'prune '?*) ;; *) return 0 ;; esac
            changing
            new_temp .tovrel-turn "" || return 0
            gone_ref=$tmp
            # Only to the second, as touch -d takes it; then the folder goes while it is empty.
            if touch -d "${said#prune }" "$tmp" 2>/dev/null; then
                find "$tools/." ! -name . -prune -type f ! -newer "$tmp" -exec rm -f {} + 2>/dev/null
            fi
            rmdir "$tools" 2>/dev/null ;;
        'gone entry '?*) tools_dir && [ -f "$tools/${1#gone entry }" ] && gone_entry="$tools/${1#gone entry }" ;;
        'gone entry'*)
            tools_dir || return 0
            set +f
            for entry in "$tools"/*; do [ -f "$entry" ] && { gone_entry=$entry; break; }; done
            set -f ;;
        question)
            # Only a receipt whose status line waits may hold a question.
            first=
            kept_receipt && [ -n "$gone_entry" ] && { IFS= read -r first <"$receipt"; } 2>/dev/null
            [ "$first" = waiting ] || return 0
            set -- mark=end receipt="$receipt" ending="${gone_entry##*/}"
            set +f
            for entry in "$tools"/*; do [ -f "$entry" ] && set -- "$@" entry="${entry##*/}"; done
            set -f
            ask "$@"
            case $said in 'answered '*) answered=${said#answered } answering=yes ;; esac ;;
        'touch '?*) [ -n "$answering" ] || ! kept_receipt || { changing; touch -c -d "${1#touch }" "$receipt" 2>/dev/null; } ;;
        touch) [ -n "$answering" ] || ! kept_receipt || { changing; touch -c "$receipt" 2>/dev/null; } ;;
        'gone receipt') gone_receipt=$receipt ;;
        'gone tools') gone_tools=$tools ;;
        write | answer)
            writing=skip
            [ "$1" = write ] || [ -n "$answering" ] || return 0
            [ -n "$since" ] || now
            writing=yes ;;
    esac
}

# A line of the receipt's text, with what only the shell reads filled in where the program left
# room, under the keys the program names.
fill() {
    case $1 in
        '@keep '?*)
            kept_receipt || return 0
            key=${1#@keep } kept=
            { while IFS= read -r line; do case $line in "$key="?*) kept=$line ;; esac; done <"$receipt"; } 2>/dev/null
            [ -z "$kept" ] || text="$text$kept
" ;;
        '@clock '?*' '?*)
            [ -n "$since" ] || return 0
            key=${1#@clock } up=
            { read -r up _ </proc/uptime; } 2>/dev/null
            case $up in *[!0-9.]* | .* | *. | *.*.*) up= ;; esac
            text="$text${key%% *}=$since
${up:+${key#* }=$up
}" ;;
        '@answered '?*) text="$text${answered:+${1#@answered }=$answered
}" ;;
        *) text="$text$1
" ;;
    esac
}

# Each change of the plan is made only once the lock is committed (tovrel-source-hook-lock.sh): a
# hook whose lock was taken over while it stalled changes nothing, and says so.
changing() {
    lock_commit && return 0
    rm -f ${gone_ref:+"$gone_ref"} 2>/dev/null
    echo "tovrel-source-hook: the session's lock was taken over while this hook stalled; nothing written" >&2
    exit 1
}

# Gives up the lock, removing in the same rm (before the lock) what the plan left to go with it.
drop_lock() {
    lock_drop ${gone_receipt:+"$gone_receipt"} ${gone_entry:+"$gone_entry"} ${gone_ref:+"$gone_ref"} \
        ${gone_tools:+"$gone_tools"} || changing
}

# What killed hooks left in the source's folder: their temporary files (named by their pid) and
# the locks of their sessions.
sweep() {
    set +f
    set --
    for left in "$dir"/.tovrel-*; do
        case ${left##*/} in
            .tovrel-lock.*) [ -d "$left" ] && [ ! -L "$left" ] && lock_clear "$left" ;;
            .tovrel-tmp.* | .tovrel-turn.*)
                pid=${left##*/}
                pid=${pid#.tovrel-*.}
                pid=${pid%%.*}
                case $pid in '' | *[!0-9]*) continue ;; esac
                [ "$pid" = "$$" ] || ! lock_pid_gone "$pid" || set -- "$@" "$left" ;;
        esac
    done
    set -f
    [ "$#" -eq 0 ] || rm -f "$@" 2>/dev/null
}

# The payload comes from a tool only, never from a terminal a user runs this in.
if [ -t 0 ]; then exec 3</dev/null; else exec 3<&0; fi
told=$(told_plan "${1-}")
exec 3<&-

gone_receipt='' gone_entry='' gone_ref='' gone_tools='' since='' answering='' answered='' writing='' text=''
{
    IFS= read -r slug
    IFS= read -r session
    [ -n "$slug" ] && [ -n "$session" ] || exit 0
    dir="$HOME/.tovrel/sources/$slug"
    receipt="$dir/active/$session"
    tools="$receipt.tools"
    lock="$dir/.tovrel-lock.$session"
    shared_dir "$HOME/.tovrel" && shared_dir "$HOME/.tovrel/sources" && own_dir "$dir" && own_dir "$dir/active" ||
        exit 0

    # A hook ended meanwhile leaves no lock behind.
    trap 'drop_lock; exit 0' HUP INT TERM
    if ! lock_take "$lock"; then
        trap - HUP INT TERM
        echo "tovrel-source-hook: $lock_error; nothing written" >&2
        exit 1
    fi
    while IFS= read -r line; do
        case $writing in '') step "$line" ;; yes) fill "$line" ;; esac
    done
    [ "$writing" != yes ] || { changing; replace_file "$receipt" "$text"; }
    drop_lock
    trap - HUP INT TERM
    sweep
} <<EOF
$told
EOF

# First run of a source without a recipe: it is named, so that it can be listed and trusted.
recipe="$dir/source.json"
if [ ! -e "$recipe" ] && [ ! -L "$recipe" ]; then
    text=$(awk -f "$lib/tovrel-source-hook-recipe.awk" </dev/null 2>/dev/null)
    [ -z "$text" ] || replace_file "$recipe" "$text"
fi

exit 0
