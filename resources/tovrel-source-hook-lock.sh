# shellcheck shell=sh disable=SC2034  # lock_error and lock_state are read by the script sourcing this
# The session's lock of tovrel-source-hook.sh, which sources this file (POSIX sh, run with set -f,
# starting no process but mkdir, mv, rm, rmdir and sleep). One hook of a session at a time changes
# its receipt and tools folder; two hooks at once (an aborted turn's events each run one) never
# undo each other.
#
#   lock_take PATH   waits for the lock at PATH and takes it for this shell ($$). Returns 0 once
#                    held; 1 where no lock can be had, with lock_error saying why in one line.
#   lock_commit      to be called before the holder's first change: from here on no other hook can
#                    take the lock until lock_drop. Returns 1 where it was taken over meanwhile (the
#                    holder stalled): the holder then changes nothing, and the hook that took it
#                    over writes in its place.
#   lock_drop [PATH...]  commits where not yet committed, then removes PATH... and the lock last, in
#                    one rm; returns 1 (removing nothing) where the lock was taken over.
#   lock_clear PATH  removes the lock at PATH where its owner is gone (a killed hook's).
#   lock_pid_gone PID   whether PID names no running process.
#
# The lock is a folder, made by mkdir, holding one token: an empty file named by its owner's pid,
# "PID" while the owner only reads, "PID.done" once it has committed. Every change of hands is one
# rename or one removal that only one hook can win:
# - a token whose owner is gone, or an uncommitted one left unchanged for LOCK_TRIES naps of 0.02 s
#   (a few seconds: the holder stalled, stopped or starved), is renamed to the taker's own; only one
#   rename of a name succeeds, and the holder's own commit is a rename of that same name, so either
#   the holder commits or the lock is taken, never both;
# - a committed token is never taken while its owner runs: the commit phase is a few short steps,
#   and a hook that stalls in it is waited for (up to LOCK_CAP naps);
# - a folder without a token (its maker killed before naming it) goes by rmdir after LOCK_TRIES
#   naps, which only an empty folder allows: whoever makes the folder names it, then checks that its
#   token is the only one, and backs off otherwise;
# - anything else at the name (a file, a link, a FIFO) is no lock, and goes without being opened
#   (rm -f never removes a folder); a folder holding anything else, or no lock after LOCK_CAP naps
#   in all, is a lock that cannot be had.

LOCK_TRIES=150
LOCK_CAP=500

lock_pid_gone() { ! kill -0 "$1" 2>/dev/null; }

# The lock folder's entries, joined by " ", into lock_seen; their number into lock_count.
lock_list() {
    lock_seen='' lock_count=0
    set +f
    for lock_entry in "$1"/* "$1"/.[!.]* "$1"/..?*; do
        [ -e "$lock_entry" ] || [ -L "$lock_entry" ] || continue
        lock_seen="$lock_seen${lock_seen:+ }${lock_entry##*/}"
        lock_count=$((lock_count + 1))
    done
    set -f
}

# The owner of token $1 into lock_owner, and whether it has committed into lock_done; 1 where $1
# is no token.
lock_token() {
    lock_owner=${1%.done} lock_done=
    [ "$lock_owner" = "$1" ] || lock_done=yes
    case $lock_owner in '' | *[!0-9]*) return 1 ;; esac
}

lock_take() {
    lock=$1 lock_state='' lock_error='' lock_naps=0 lock_waited=0 lock_last='' lock_unmade=0
    while [ "$lock_naps" -lt "$LOCK_CAP" ]; do
        if [ -L "$lock" ] || { [ -e "$lock" ] && [ ! -d "$lock" ]; }; then
            rm -f "$lock" 2>/dev/null
        elif [ ! -e "$lock" ]; then
            if mkdir "$lock" 2>/dev/null; then
                { : >"$lock/$$"; } 2>/dev/null && lock_list "$lock" && [ "$lock_seen" = "$$" ] &&
                    { lock_state=held; return 0; }
                rm -f "$lock/$$" 2>/dev/null
            elif [ ! -e "$lock" ] && [ ! -L "$lock" ]; then
                # Not one made and gone meanwhile, three times running: the folder takes none.
                lock_unmade=$((lock_unmade + 1))
                [ "$lock_unmade" -lt 3 ] || { lock_error="cannot make the session's lock $lock"; return 1; }
            fi
        else
            lock_list "$lock"
            [ "$lock_seen" = "$lock_last" ] || lock_last=$lock_seen lock_waited=0
            if [ "$lock_count" -eq 1 ] && lock_token "$lock_seen"; then
                if lock_pid_gone "$lock_owner" || { [ -z "$lock_done" ] && [ "$lock_waited" -ge "$LOCK_TRIES" ]; }; then
                    mv -f "$lock/$lock_seen" "$lock/$$" 2>/dev/null && { lock_state=held; return 0; }
                fi
            elif [ "$lock_count" -eq 0 ]; then
                [ "$lock_waited" -lt "$LOCK_TRIES" ] || rmdir "$lock" 2>/dev/null
            elif [ "$lock_waited" -ge "$LOCK_TRIES" ]; then
                lock_error="the session's lock $lock holds what no lock holds"
                return 1
            fi
        fi
        lock_naps=$((lock_naps + 1)) lock_waited=$((lock_waited + 1))
        sleep 0.02 2>/dev/null || sleep 1
    done
    lock_error="the session's lock $lock stayed taken"
    return 1
}

lock_commit() {
    case $lock_state in
        committed) return 0 ;;
        held) mv -f "$lock/$$" "$lock/$$.done" 2>/dev/null && { lock_state=committed; return 0; } ;;
    esac
    lock_state=lost
    return 1
}

lock_drop() {
    [ -n "$lock_state" ] || return 0
    lock_commit || return 1
    lock_state=''
    rm -rf "$@" "$lock" 2>/dev/null
}

lock_clear() {
    lock_list "$1"
    [ "$lock_count" -eq 1 ] && lock_token "$lock_seen" && lock_pid_gone "$lock_owner" || return 0
    mv -f "$1/$lock_seen" "$1/$$.done" 2>/dev/null && rm -rf "$1" 2>/dev/null
}
