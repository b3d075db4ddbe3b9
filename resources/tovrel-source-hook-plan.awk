# What one hook call is told, and the plan of its mark, worked out in one run of awk (with
# tovrel-source-hook-lib.awk; -v action= the hook's action word, -v ppid= the hook's parent, -v self=
# the hook script's pid). Input: the payload, a JSON object, cut into lines by fold (so no line is
# long, however long a value is; a line end means nothing). Only the object's own top-level keys
# count (a "tool_use_id" inside "tool_input" is not the tool's), and a key's first occurrence wins.
# Values are decoded (escapes, \u with surrogate pairs) and cut at MAXV bytes. Every input line
# costs a fixed number of passes, so the time is linear in the payload; reading stops at the end of
# the top-level object.
#
# Output, one a line, nothing where the hook reports nothing: the source's folder slug and the
# session's receipt name (each a safe file name), then the plan the hook script carries out under
# the session's lock, one step a line, in order:
#   entry NAME       make the tools entry NAME (a tool's begin)
#   prune            where the tools folder stands, remove the entries of an interrupted turn, as
#                    tovrel-source-hook-receipt.awk dates them (a turn's start)
#   gone entry [NAME] remove the tools entry NAME, or any one in flight, as the lock is given up
#   question         where the receipt waits on a question, ask tovrel-source-hook-receipt.awk
#                    whether this tool's end answered it
#   touch [MOMENT]   unless the question was answered, set the receipt's heartbeat (where it stands)
#   gone receipt | gone tools   remove the receipt, its tools folder, as the lock is given up
#   write | answer   the receipt's whole text follows, to the end: written always, or only where
#                    the question was answered
# Every value of the text fits on one line.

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
    else if (depth == 2 && resp && rexpect) target = "rkey"
    else if (depth == 2 && resp && rkey == "returnDisplay" && !("returnDisplay" in got)) target = "display"
    else target = ""
}
function closed() {
    if (high) cur = cur utf8(65533)
    if (target == "key") key = cur
    else if (target == "value") got[key] = cur
    else if (target == "root") got["workspace_roots"] = cur
    else if (target == "rkey") rkey = cur
    else if (target == "display") got["returnDisplay"] = cur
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
            if (depth == 1 && t == "{" && !expectkey && key == "tool_response") { resp = 1; rexpect = 1; rkey = "" }
            depth++
            continue
        }
        if (t == "}" || t == "]") {
            depth--
            if (depth == 1) roots = resp = 0
            if (depth <= 0) exit
            continue
        }
        if (depth == 1 && t == ":") expectkey = 0
        else if (depth == 1 && t == ",") expectkey = 1
        else if (depth == 2 && roots && t == ",") firstroot = 0
        else if (depth == 2 && resp && t == ":") rexpect = 0
        else if (depth == 2 && resp && t == ",") rexpect = 1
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
# Whether transcript `tx` lies inside one of the source's folders (`prefixes`, joined by ":"). A
# path that climbs with ".." proves nothing and is outside; an empty entry (from "::" or an edge
# colon) names no folder, and as "/" it would admit all.
function inside(tx, prefixes,    n, p, i) {
    if (tx ~ /\/\.\.\/|\/\.\.$|\/\.\/|\/\.$/) return 0
    n = split(prefixes, p, ":")
    for (i = 1; i <= n; i++) {
        if (p[i] == "") continue
        if (p[i] !~ /\/$/) p[i] = p[i] "/"
        if (length(tx) > length(p[i]) && substr(tx, 1, length(p[i])) == p[i]) return 1
    }
    return 0
}
END {
    # The action's mark and the status it sets.
    if (action == "working" || action == "active") { mark = "write"; status = "active" }
    else if (action == "turn-start") { mark = "turn"; status = "active" }
    else if (action == "not-working" || action == "waiting") { mark = "write"; status = "waiting" }
    else if (action == "tool-begin") { mark = "begin"; status = "active" }
    else if (action == "tool-end") mark = "end"
    else if (action == "stop") mark = "stop"
    home = ENVIRON["HOME"]
    if (home == "") mark = ""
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
    slug = safe(slug)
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
    term = oneline(term)
    tool = first("tool_use_id", "toolUseId")
    tx = first("transcript_path", "transcriptPath")
    # A host shared by two tools must not report for the wrong one: a transcript outside this
    # source's folders belongs to another source.
    if (tx != "" && ENVIRON["TOVREL_SOURCE_TRANSCRIPT_PREFIXES"] != "" && !inside(tx, ENVIRON["TOVREL_SOURCE_TRANSCRIPT_PREFIXES"]))
        mark = ""
    # Copilot hands its log's path to agentStop alone; every hook names the session, and the log is
    # always in the session's own folder.
    if (tx == "" && key == "Copilot" && bareid != "") tx = home "/.copilot/session-state/" bareid "/events.jsonl"
    if (mark == "") exit
    print slug
    print session
    if (mark == "stop") {
        # The session is over.
        print "gone receipt"
        print "gone tools"
        exit
    }
    if (mark == "begin")
        # Each call makes its own entry, so tools of one session that begin at once all count.
        print "entry " (tool != "" ? safe(tool) : "tool-" self)
    else if (mark == "turn")
        # A new turn: the tools left over from an interrupted one no longer run.
        print "prune"
    else if (mark == "end") {
        # A tool's end says nothing of what the session does now: it may come after the session
        # went idle (an aborted turn, whose events each run a hook of their own, in any order). So
        # it makes the session working again only where the receipt's program finds the question
        # the receipt waits on answered by it, which a tool the user cancelled never answers (the
        # shell tool of Gemini says so in what it shows, at Ctrl+C or Escape, with the output it
        # had made so far after it: the turn ended with it). Otherwise the receipt keeps its status
        # line and fields; only its heartbeat is set, to the start of this second, and a session
        # without a receipt gets none. The entry goes last, as the lock is given up: a poll between
        # the write and its removal would see the question with no tool in flight. Without an id
        # any one entry stands for this tool.
        print "gone entry " (tool != "" ? safe(tool) : "")
        if (index(got["returnDisplay"], "Command cancelled by user.") != 1) print "question"
        beat = utc(clock())
        print (beat ~ /^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z$/ ? "touch " beat : "touch")
        status = "active"
    }
    # The receipt's text, written whole where the mark sets a status (a tool's end only where its
    # question was answered), each key as tovrel-source-hook-lib.awk spells it: the shell fills in
    # what only it can read, at "@keep KEY" the receipt's own line of KEY (the transcript, where the
    # hook names none), at "@clock KEY KEY" the clock's reading (`since`, `uptime`), at "@answered
    # KEY" the moment of the question answered.
    print (mark == "end" ? "answer" : "write")
    print status
    if (pid != "") print KEY_PID "=" pid
    if (cwd != "") print KEY_CWD "=" cwd
    if (term != "") print KEY_TERM "=" term
    print (tx != "" ? KEY_TX "=" tx : "@keep " KEY_TX)
    print "@clock " KEY_SINCE " " KEY_UPTIME
    # The tools name their question so: the hook of a permission request, or a notification of
    # one. It waits on the tools in flight, and stands until the receipt's next write.
    event = first("hook_event_name", "hookName")
    kind = got["notification_type"]
    if (status == "waiting" && (event ~ /^[Pp]ermissionRequest$/ || kind == "permission_prompt" || kind == "ToolPermission"))
        print KEY_ASKED "=yes"
    if (mark == "end") print "@answered " KEY_ANSWERED
}
