#!/bin/sh
# Tovrel's shared hook script: turns one hook call of an Activity Source into its receipt, so that
# Tovrel's Auto mode knows the source is working.
#
#   tovrel-source-hook.sh ACTION
#
# ACTION is one of:
#   working | active | turn-start   the source does local work        (receipt "active")
#   not-working | waiting           the source waits or is idle       (receipt "waiting")
#   tool-begin                      a local tool starts               (one more tools entry)
#   tool-end                        that tool finishes                (its tools entry goes)
#   stop                            the session is over               (receipt removed)
#
# The source is named by the environment: TOVREL_SOURCE_KEY (or TOVREL_SOURCE_NAME),
# TOVREL_SOURCE_SLUG (its folder under ~/.tovrel/sources), TOVREL_SOURCE_DISPLAY, and optionally
# TOVREL_SOURCE_TRANSCRIPT_PREFIXES (folders, each ending in "/", joined by ":"), TOVREL_SESSION_ID
# and TOVREL_SOURCE_PID (the tool's long-lived process). Standard input is the tool's hook payload
# (JSON); the session id, working folder, transcript and tool id are taken from it where present.
#
# The script never evaluates what it is given, writes only inside ~/.tovrel/sources, replaces each
# receipt whole (written beside it, then renamed over it) and always exits 0, so a hook never fails
# or blocks the tool that runs it. POSIX sh; needs only ps, awk, tr, sed, cut, mkdir, mv, rm.

LC_ALL=C
export LC_ALL
umask 077
set -f

action=${1-}
case $action in
    working | active | turn-start) status=active ;;
    not-working | waiting) status=waiting ;;
    tool-begin | tool-end) status=active ;;
    stop) status= ;;
    *) exit 0 ;;
esac

# --- helpers

# One safe file name out of outside text: only letters, digits, ".", "_" and "-"; never empty,
# ".", "..", hidden, or ending in ".tools" (the suffix of a receipt's tools folder).
safe_name() {
    # Cut before the suffix test, so that a long name cannot end in ".tools" once it is cut.
    printf '%s' "$1" | tr -c 'A-Za-z0-9._-' '_' | cut -c1-120 | sed -e 's/^\./_/' -e 's/\.tools$/_tools/'
}

# Field values go on one receipt line: drop control characters and the Unicode line breaks.
nel=$(printf '\302\205')
lsep=$(printf '\342\200\250')
psep=$(printf '\342\200\251')
one_line() {
    printf '%s' "$1" | tr -d '\000-\037\177' | sed -e "s/$nel//g" -e "s/$lsep//g" -e "s/$psep//g"
}

# The first string value of a key in the payload, as raw JSON text with "\/" unescaped. The payload
# is matched as text, never run. $2 may add what stands between the colon and the string ('[' for
# the first element of an array).
payload_string() {
    [ -n "$payload" ] || return 0
    printf '%s' "$payload" | awk -v key="$1" -v open="${2-}" '
        {
            pat = "\"" key "\"[ \t]*:[ \t]*"
            if (open != "") pat = pat "\\" open "[ \t]*"
            pat = pat "\""
            if (!match($0, pat)) exit
            rest = substr($0, RSTART + RLENGTH)
            out = ""
            while (length(rest) > 0) {
                c = substr(rest, 1, 1)
                if (c == "\\") { out = out substr(rest, 1, 2); rest = substr(rest, 3); continue }
                if (c == "\"") break
                out = out c
                rest = substr(rest, 2)
            }
            gsub(/\\\//, "/", out)
            print out
            exit
        }'
}

# The tool's long-lived process: the hook's parent is often a short-lived shell (sh -c ...), so
# walk up past shells to the first other process. When only shells lead to the session's root
# (the user ran this from an interactive shell), the outermost shell stands for the tool.
tool_pid() {
    pid=$PPID
    outer_shell=
    hops=0
    while [ "$hops" -lt 12 ]; do
        case $pid in '' | *[!0-9]*) break ;; esac
        [ "$pid" -gt 1 ] || break
        comm=$(ps -o comm= -p "$pid" 2>/dev/null) || break
        comm=${comm##*/}
        comm=${comm#-}
        case $comm in
            '') break ;;
            sh | dash | bash | zsh | ksh | mksh | yash | fish | tcsh | csh) outer_shell=$pid ;;
            launchd | init | systemd | login | sshd | su | sudo | tmux* | screen) break ;;
            *) printf '%s' "$pid"; return 0 ;;
        esac
        pid=$(ps -o ppid= -p "$pid" 2>/dev/null | tr -d ' ')
        hops=$((hops + 1))
    done
    printf '%s' "$outer_shell"
}

# A JSON string literal in the layout Tovrel's own writer uses ("/" written as "\/").
json_string() {
    printf '"%s"' "$(one_line "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e 's/\//\\\//g')"
}

# Writes $2 as the whole content of file $1: into a hidden file of the source folder first (where
# the monitor never looks), then renamed over $1 in one step.
replace_file() {
    [ -d "$1" ] && return 1
    tmp="$dir/.tovrel-tmp.$$"
    if printf '%s' "$2" >"$tmp" 2>/dev/null && mv -f "$tmp" "$1" 2>/dev/null; then
        return 0
    fi
    rm -f "$tmp" 2>/dev/null
    return 1
}

# A folder of ours: created 0700 when missing, and never a symbolic link that could lead elsewhere.
own_dir() {
    [ -L "$1" ] && return 1
    [ -d "$1" ] || mkdir -p "$1" 2>/dev/null || return 1
    [ -d "$1" ] && [ ! -L "$1" ]
}

# --- the payload

payload=
if [ ! -t 0 ]; then
    # Flattened to one line: JSON strings never hold a raw line break, so no value changes.
    payload=$(tr -d '\n\r')
fi

# --- the source

key=${TOVREL_SOURCE_KEY:-${TOVREL_SOURCE_NAME-}}
display=${TOVREL_SOURCE_DISPLAY-}
slug=${TOVREL_SOURCE_SLUG-}
if [ -z "$slug" ]; then
    slug=$(printf '%s' "$key" | tr '[:upper:]' '[:lower:]' | tr -c 'a-z0-9' '-' | sed -e 's/--*/-/g' -e 's/^-//' -e 's/-$//')
    [ -n "$slug" ] || slug=source
fi
slug=$(safe_name "$slug")

transcript=$(payload_string transcript_path)
[ -n "$transcript" ] || transcript=$(payload_string transcriptPath)
transcript=$(one_line "$transcript")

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

# --- the session

session=${TOVREL_SESSION_ID-}
[ -n "$session" ] || session=$(payload_string session_id)
[ -n "$session" ] || session=$(payload_string sessionId)
[ -n "$session" ] || session=$(payload_string conversation_id)
[ -n "$session" ] || session=$(payload_string conversationId)

pid=${TOVREL_SOURCE_PID-}
case $pid in '' | *[!0-9]*) pid=$(tool_pid) ;; esac
[ -n "$session" ] || { [ -n "$pid" ] && session="pid-$pid"; }
[ -n "$session" ] || session=default
session=$(safe_name "$session")

cwd=$(payload_string cwd)
[ -n "$cwd" ] || cwd=$(payload_string workspace_roots '[')
[ -n "$cwd" ] || cwd=${PWD-}
cwd=$(one_line "$cwd")
term=$(one_line "${TERM_PROGRAM:-$display}")

[ -n "${HOME-}" ] || exit 0
base="$HOME/.tovrel"
sources="$base/sources"
dir="$sources/$slug"
active="$dir/active"
receipt="$active/$session"
tools="$receipt.tools"

own_dir "$base" && own_dir "$sources" && own_dir "$dir" && own_dir "$active" || exit 0

# --- the action

write_receipt() {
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
    replace_file "$receipt" "$text"
}

case $action in
    stop)
        rm -f "$receipt" 2>/dev/null
        rm -rf "$tools" 2>/dev/null
        ;;
    tool-begin)
        if own_dir "$tools"; then
            tool=$(payload_string tool_use_id)
            [ -n "$tool" ] || tool=$(payload_string toolUseId)
            if [ -n "$tool" ]; then tool=$(safe_name "$tool"); else tool="tool-$$"; fi
            # Each call makes its own entry, so tools of one session that begin at once all count.
            : >"$tools/$tool" 2>/dev/null
        fi
        write_receipt "$status"
        ;;
    tool-end)
        tool=$(payload_string tool_use_id)
        [ -n "$tool" ] || tool=$(payload_string toolUseId)
        if [ -n "$tool" ]; then
            rm -f "$tools/$(safe_name "$tool")" 2>/dev/null
        elif [ -d "$tools" ] && [ ! -L "$tools" ]; then
            # Without an id any one entry stands for this tool; rm fails for an entry that a
            # concurrent tool-end took first, and the next is tried.
            set +f
            for entry in "$tools"/*; do
                [ -f "$entry" ] && rm "$entry" 2>/dev/null && break
            done
            set -f
        fi
        write_receipt "$status"
        ;;
    turn-start)
        # A new turn: tools left over from an interrupted one no longer run.
        rm -rf "$tools" 2>/dev/null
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
