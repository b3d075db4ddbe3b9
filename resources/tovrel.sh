#!/bin/sh
# Tovrel live tester: checks a running Tovrel from the outside, the way a script drives it.
#
#   tovrel.sh [PID]      PID: the Tovrel to test (found on its own when left out)
#
# It shows Tovrel's status file and the simulated Mac's status, keeps the Mac awake with SIGUSR1 and
# lets it sleep again with SIGUSR2 (checking each in both), asks for the state dump, and leaves
# Tovrel as it found it. SIGUSR2 ends an engagement, and a signal can make again only one without a
# timer that no Activity Source started. So SIGUSR2 is sent only where what it ends can be put back,
# or where nothing keeps the Mac awake: a timed On would come back without its timer, and an
# engagement in Auto (its Activity Sources working, or its grace period) would not come back at all,
# since Auto engages only when work begins. There the tester skips that check and says why. It says
# what it does at each step and ends with a count of the checks that passed.
#
# It writes no file and changes no setting. Tovrel rewrites its own status file whenever its state
# changes, as it does for any script that sends it these signals.
#
# Needs only the base system and Tovrel's own executables (simmac, found next to this script's
# folder, in $TOVREL_BIN_DIR or on the PATH). Exit status: 0 when every check it ran passed and
# Tovrel is as it was found, 1 when a check failed or it could not be put back as it was, 2 when
# there is no Tovrel to test.

set -u

STEP_SECS=10
passed=0
failed=0

say() { printf '%s\n' "$*"; }
heading() { printf '\n== %s\n' "$*"; }
pass() {
    passed=$((passed + 1))
    say "   ok: $*"
}
fail() {
    failed=$((failed + 1))
    say "   FAILED: $*"
}

# A short pause; whole seconds where the system's sleep takes no fraction.
nap() { sleep 0.1 2>/dev/null || sleep 1; }

case "${1:-}" in
    -h | --help)
        sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
        exit 0
        ;;
esac

if [ -z "${HOME:-}" ]; then
    say "tovrel.sh: HOME is not set, so Tovrel's status file cannot be found."
    exit 2
fi
status_file="$HOME/.tovrel/status.json"

# ---------------------------------------------------------------- simmac
here=$(dirname "$0")
simmac=""
for candidate in "${TOVREL_BIN_DIR:-}/simmac" "$here/../simmac"; do
    if [ -x "$candidate" ] && [ -f "$candidate" ]; then
        simmac=$candidate
        break
    fi
done
if [ -z "$simmac" ]; then simmac=$(command -v simmac 2>/dev/null || true); fi

machine() {
    if [ -n "$simmac" ]; then "$simmac" status 2>/dev/null; fi
}

# ---------------------------------------------------------------- reading the two states
# One top-level value of the status file (compact JSON, one line): true, false, a number or a word.
status_value() {
    [ -r "$status_file" ] || return 0
    sed -n 's/.*"'"$1"'":"\{0,1\}\([A-Za-z0-9_.-]*\).*/\1/p' "$status_file" | head -n 1
}

# A span of seconds in words, to the nearest minute: "1 h", "1 h 5 min", "59 min", "less than a minute".
duration() {
    minutes=$((($1 + 30) / 60))
    if [ "$minutes" -lt 1 ]; then
        printf 'less than a minute'
    elif [ "$minutes" -lt 60 ]; then
        printf '%s min' "$minutes"
    elif [ $((minutes % 60)) -eq 0 ]; then
        printf '%s h' $((minutes / 60))
    else
        printf '%s h %s min' $((minutes / 60)) $((minutes % 60))
    fi
}

# What a status file's "active" $1, "mode" $2 and "napAt" $3, read at its "ts" $4, say Tovrel does.
engagement() {
    if [ "$1" != true ]; then
        if [ "$2" = auto ]; then printf 'in Auto, not keeping the Mac awake'; else printf 'Off'; fi
    elif [ "$2" = auto ]; then
        # Whose engagement it is the file does not say: Auto's, or one a signal made.
        printf 'in Auto, keeping the Mac awake'
        if [ -n "$3" ]; then printf ', napping in %s' "$(duration $(($3 - ${4:-$3})))"; fi
    elif [ -n "$3" ]; then
        printf 'On with %s left on its timer' "$(duration $(($3 - ${4:-$3})))"
    else
        printf 'On until turned off'
    fi
}

# One top-level value of the machine's status (pretty JSON: top-level keys are indented by two).
machine_value() {
    printf '%s\n' "$2" | sed -n 's/^  "'"$1"'" : \(.*\)$/\1/p' | head -n 1 | sed 's/,$//; s/^"\(.*\)"$/\1/; s/\\"/"/g'
}

# The power assertions process $2 holds in the machine's status $1.
assertions_of() {
    printf '%s\n' "$1" | awk -v pid="$2" '
        /^  "assertions" : \[/ { inside = 1; next }
        inside && /^  \]/ { inside = 0 }
        inside && $0 ~ "\"pid\" : " pid "(,|$)" { n++ }
        END { print n + 0 }'
}

# Waits up to STEP_SECS for the status file to say active: $1; answers whether it did.
wait_active() {
    tries=$((STEP_SECS * 10))
    while [ "$tries" -gt 0 ]; do
        [ "$(status_value active)" = "$1" ] && return 0
        nap
        tries=$((tries - 1))
    done
    return 1
}

# Prints what the status file and the machine say now, and checks that they agree with $1 (true:
# kept awake, false: not).
report() {
    now=$(machine)
    say "   status file: active $(status_value active), mode $(status_value mode);" \
        "layers: caffeinate $(status_value caffeinate), sleep $(status_value sleep)," \
        "lid $(status_value lid), virtual display $(status_value virtualDisplay), helper $(status_value helper)"
    if [ -z "$now" ]; then
        say "   simmac: no status (simmac not found), so the machine is not checked."
        return
    fi
    held=$(assertions_of "$now" "$pid")
    would=$(machine_value wouldSleep "$now")
    say "   simmac status: wouldSleep $would ($(machine_value reason "$now")); Tovrel holds $held power assertion(s)"
    if [ "$1" = true ]; then
        if [ "$would" = false ] && [ "$held" -gt 0 ]; then
            pass "the simulated Mac stays awake because of Tovrel"
        else
            fail "the simulated Mac would still sleep, or Tovrel holds no assertion"
        fi
    else
        if [ "$held" -eq 0 ]; then
            pass "Tovrel holds no power assertion"
        else
            fail "Tovrel still holds $held power assertion(s)"
        fi
    fi
}

# Sends signal $1 ($2 says what it asks for) and waits for the status file to say active: $3.
signal_and_check() {
    say "   sending SIG$1 to process $pid ($2)"
    if ! kill -s "$1" "$pid" 2>/dev/null; then
        fail "could not send SIG$1 to process $pid"
        return
    fi
    if wait_active "$3"; then
        pass "the status file says active: $3"
    else
        fail "the status file did not say active: $3 within $STEP_SECS s"
    fi
    report "$3"
}

# ---------------------------------------------------------------- which Tovrel
say "Tovrel live tester: looks at a running Tovrel, switches it on and off by signal where it can put"
say "back what it finds, and asks for its state dump. It writes no file; Tovrel's own status file"
say "follows what Tovrel does."

heading "Finding Tovrel"
pid=""
if [ -n "${1:-}" ]; then
    pid=$1
    how="the command line"
elif [ -n "$simmac" ]; then
    # The simulated Mac knows the running application of this session (its sim root); a Tovrel of
    # another session is not this one's to signal.
    pid=$(machine | awk '
        /"bundleIdentifier" : "app.gettovrel"/ { found = 1 }
        found && /"pid" : [0-9]+/ { gsub(/[^0-9]/, ""); print; exit }
        /}/ { found = 0 }')
    how="the simulated Mac's running applications"
else
    # No simulated Mac to ask: this user's one process of that name.
    pids=$(ps -U "$(id -u)" -o pid= -o comm= 2>/dev/null | awk '$2 == "Tovrel" { print $1 }')
    count=$(printf '%s\n' "$pids" | grep -c '[0-9]')
    how="the one process named Tovrel of this user"
    if [ "$count" -eq 1 ]; then
        pid=$pids
    elif [ "$count" -gt 1 ]; then
        say "   Several Tovrel processes run: $(printf '%s ' "$pids" | tr '\n' ' ')"
        say "   Name the one to test: $0 PID"
        exit 2
    fi
fi
case "$pid" in
    '' | *[!0-9]*)
        say "   No running Tovrel was found${pid:+ (\"$pid\" is not a process id)}. Start it, then run this again."
        exit 2
        ;;
esac
if ! kill -0 "$pid" 2>/dev/null; then
    say "   Process $pid (from $how) is not running, or is not yours to signal."
    exit 2
fi
# These signals end most programs: only Tovrel gets them.
name=$(ps -p "$pid" -o comm= 2>/dev/null | sed 's/^ *//; s/ *$//')
if [ "${name##*/}" != Tovrel ]; then
    say "   Process $pid (from $how) is ${name:-unknown}, not Tovrel: nothing was sent to it."
    exit 2
fi
say "   Tovrel is process $pid (from $how)."

# ---------------------------------------------------------------- the two states as they are
heading "Status file ($status_file)"
if [ -r "$status_file" ]; then
    cat "$status_file"
    printf '\n'
else
    fail "there is no status file: Tovrel writes it once it has set up"
fi

heading "The simulated Mac (simmac status)"
if [ -n "$simmac" ]; then
    machine
else
    say "   simmac was not found: the machine's side is not checked."
fi

# What there is to put back at the end, read before anything is sent.
was_active=$(status_value active)
was_mode=$(status_value mode)
was_nap_at=$(status_value napAt)
was_ts=$(status_value ts)
was_working=$(status_value anySourceWorking)
found=$(engagement "$was_active" "$was_mode" "$was_nap_at" "$was_ts")
say ""
say "   Tovrel is keeping the Mac awake now: ${was_active:-unknown} (mode ${was_mode:-unknown}${was_nap_at:+, napAt $was_nap_at})"

# ---------------------------------------------------------------- engage and disengage
# Why SIGUSR2 is not sent to the Tovrel as it was found; nothing when it may be.
why_not_disengage() {
    [ "$was_active" = true ] || return 0
    left=""
    if [ -n "$was_nap_at" ]; then left=$(duration $((was_nap_at - ${was_ts:-$was_nap_at}))); fi
    if [ "$was_mode" = auto ] && [ -n "$was_nap_at" ]; then
        printf 'Auto is in its grace period, napping in %s: SIGUSR2 would end it now, and no signal starts it again.' "$left"
    elif [ "$was_mode" = auto ]; then
        printf 'in Auto, SIGUSR2 would end this engagement%s, and if it is Auto'"'"'s, no signal makes it again:' \
            "$(if [ "$was_working" = true ]; then printf ' while an Activity Source works'; fi)"
        printf ' Auto engages only when work begins anew, and SIGUSR1 keeps the Mac awake until turned off.'
    elif [ -n "$was_nap_at" ]; then
        printf 'On has %s left on its timer: SIGUSR2 would end it, and no signal starts it again with the' "$left"
        printf ' time it has left (SIGUSR1 keeps the Mac awake until turned off).'
    fi
}

sent="SIGUSR1"
heading "Keep the Mac awake (SIGUSR1)"
if [ "$was_active" = true ]; then
    say "   It is awake already, so SIGUSR1 changes nothing; checking that it stays so."
fi
signal_and_check USR1 "keep the Mac awake until turned off" true

heading "Stop keeping it awake (SIGUSR2)"
not_restored=""
skipped=$(why_not_disengage)
if [ -n "$skipped" ]; then
    say "   Not sent, so this check is skipped: $skipped"
else
    sent="$sent, SIGUSR2"
    signal_and_check USR2 "stop keeping it awake" false
    if [ "$was_active" = true ]; then
        heading "Putting it back"
        say "   Tovrel was $found when the tester started."
        sent="$sent, SIGUSR1"
        signal_and_check USR1 "keep the Mac awake again" true
    elif [ "$was_mode" = auto ] && [ "$(status_value anySourceWorking)" = true ]; then
        if wait_active true; then
            say "   An Activity Source began working meanwhile, and Auto keeps the Mac awake for it."
        else
            # Work began while the tester's engagement held the Mac, and Auto, which engages when
            # work begins, found it held then: nothing holds it for that work now but a signal.
            fail "an Activity Source began working while the tester kept the Mac awake, so Auto did not engage for it"
            sent="$sent, SIGUSR1"
            signal_and_check USR1 "keep the Mac awake while that work goes on" true
            not_restored="an Activity Source began working during the test; Tovrel now keeps the Mac awake until turned off: choose Auto in the menu to hand it back to Auto."
        fi
    fi
    now=$(engagement "$(status_value active)" "$(status_value mode)" "$(status_value napAt)" "$(status_value ts)")
    # In Auto, work that begins meanwhile engages it on its own.
    if [ -z "$not_restored" ] && [ "$was_mode" != auto ] && [ "$now" != "$found" ]; then
        not_restored="Tovrel was $found; it is now $now."
    fi
    if [ -n "$not_restored" ]; then say "   Not as it was: $not_restored"; fi
fi

# ---------------------------------------------------------------- the state dump
heading "State dump"
# macOS asks with SIGINFO; a system without it (Linux) uses SIGPWR.
if kill -l INFO >/dev/null 2>&1; then dump_signal=INFO; else dump_signal=PWR; fi
err_file=""
err_unreadable=""
if [ -r "/proc/$pid/fd/2" ] && [ -f "/proc/$pid/fd/2" ]; then
    err_file="/proc/$pid/fd/2"
elif [ -d "/proc/$pid" ] && ! [ -r "/proc/$pid/fd" ]; then
    # Tovrel refuses debuggers from its start (it makes itself not dumpable, and an installed one
    # runs set-group-ID too), so the system keeps its descriptors from other processes, even its
    # own user's: what its standard error is cannot be looked up from here.
    err_unreadable="Tovrel's standard error cannot be looked up: Tovrel is not dumpable (it refuses debuggers), so /proc/$pid/fd is root's alone"
fi
count_dumps() { grep -c '^=== Tovrel State ===$' "$err_file" 2>/dev/null || true; }
before=0
if [ -n "$err_file" ]; then before=$(count_dumps); fi
say "   sending SIG$dump_signal to process $pid (write the state to standard error)"
if ! kill -s "$dump_signal" "$pid" 2>/dev/null; then
    fail "could not send SIG$dump_signal to process $pid"
elif [ -n "$err_unreadable" ]; then
    say "   $err_unreadable."
    say "   The dump is at the end of the file or terminal its standard error went to when it was started."
elif [ -z "$err_file" ]; then
    say "   Tovrel's standard error is not a file this tester can read: the dump is wherever it goes"
    say "   (the terminal or log Tovrel was started from)."
else
    tries=$((STEP_SECS * 10))
    while [ "$tries" -gt 0 ] && [ "$(count_dumps)" -le "$before" ]; do
        nap
        tries=$((tries - 1))
    done
    if [ "$(count_dumps)" -gt "$before" ]; then
        pass "Tovrel wrote its state dump:"
        # The last block, from its first line to its closing line.
        awk '/^=== Tovrel State ===$/ { block = ""; inside = 1 }
             inside { block = block "   " $0 "\n" }
             inside && /^====================$/ { inside = 0; last = block }
             END { printf "%s", last }' "$err_file"
    else
        fail "no state dump appeared in Tovrel's standard error within $STEP_SECS s"
    fi
fi

# ---------------------------------------------------------------- summary
heading "Done"
say "   Sent $sent and SIG$dump_signal to process $pid; wrote no file."
say "   $passed check(s) passed, $failed failed${skipped:+, 1 skipped (see \"Stop keeping it awake\")}."
now=$(engagement "$(status_value active)" "$(status_value mode)" "$(status_value napAt)" "$(status_value ts)")
say "   Tovrel was $found when the tester started; it is now $now."
if [ -n "$not_restored" ]; then
    say "   Not put back as it was found: $not_restored"
    exit 1
fi
[ "$failed" -eq 0 ]
