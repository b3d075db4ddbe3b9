# What one hook call is told, worked out in one run of awk: the fields of the payload and the names made
# of them and of the environment (run with tovrel-source-hook-lib.awk; -v action= the hook's action
# word, -v ppid= the hook's parent). Input: the payload, a JSON object, cut into lines by fold (so no
# line is long, however long a value is; a line end means nothing). Only the object's own
# top-level keys count (a "tool_use_id" inside "tool_input" is not the tool's), and a key's first
# occurrence wins. Values are decoded (escapes, \u with surrogate pairs) and cut at MAXV bytes.
# Every input line costs a fixed number of passes, so the time is linear in the payload; reading
# stops at the end of the top-level object. Output, one a line: the mark the action makes (begin,
# end, turn, stop, write; none when the hook reports nothing), the status it sets, the folder slug,
# the session's receipt name, the tool's pid, the transcript, the working folder, the terminal, the
# tool's entry name (any may be empty), "asks" when the hook is the tool's permission question,
# "cancelled" when it is the end of a tool the user cancelled, and this second in UTC as touch -d
# takes it; then, each after a line that names it, the plan of a tool's end over a receipt that
# waits on no question ("plan"), and the source's recipe ("recipe"). Every name is a safe file
# name, every value fits on one line.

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
# One JSON string literal of text `s`, in the layout Tovrel's own writer uses ("/" written as "\/"),
# kept to one line; bytes that are not UTF-8 are dropped, so the file stays valid JSON.
function jsonstring(s,    n, i, c, b, k, lo, hi, ok, j, d, u, out) {
    if (!coded) for (i = 1; i < 256; i++) code[sprintf("%c", i)] = i
    coded = 1
    out = "\""
    n = length(s)
    for (i = 1; i <= n; i++) {
        c = substr(s, i, 1); b = code[c]
        if (b < 128) {
            if (b < 32 || b == 127) continue
            if (c == "\\" || c == "\"" || c == "/") out = out "\\"
            out = out c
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
            d = code[substr(s, i + j, 1)]
            if (d < (j == 1 ? lo : 128) || d > (j == 1 ? hi : 191)) ok = 0
        }
        if (!ok) continue
        u = substr(s, i, k + 1)
        i += k
        if (u == "\302\205" || u == "\342\200\250" || u == "\342\200\251") continue
        out = out u
    }
    return out "\""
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
    tool = first("tool_use_id", "toolUseId")
    tx = first("transcript_path", "transcriptPath")
    # A host shared by two tools must not report for the wrong one: a transcript outside this
    # source's folders belongs to another source.
    if (tx != "" && ENVIRON["TOVREL_SOURCE_TRANSCRIPT_PREFIXES"] != "" && !inside(tx, ENVIRON["TOVREL_SOURCE_TRANSCRIPT_PREFIXES"]))
        mark = ""
    # Copilot hands its log's path to agentStop alone; every hook names the session, and the log is
    # always in the session's own folder.
    if (tx == "" && key == "Copilot" && bareid != "") tx = home "/.copilot/session-state/" bareid "/events.jsonl"
    print mark
    print status
    print slug
    print session
    print pid
    print tx
    print cwd
    print oneline(term)
    print (tool == "" ? "" : safe(tool))
    # The tools name their question so: the hook of a permission request, or a notification of
    # one.
    event = first("hook_event_name", "hookName")
    kind = got["notification_type"]
    print (event ~ /^[Pp]ermissionRequest$/ || kind == "permission_prompt" || kind == "ToolPermission" ? "asks" : "")
    # A tool the user cancelled says so in what it shows (the shell tool of Gemini, at Ctrl+C or Escape,
    # with the output it had made so far after it): the turn ended with it.
    print (index(got["returnDisplay"], "Command cancelled by user.") == 1 ? "cancelled" : "")
    # The start of this second, as a tool's end sets its receipt's heartbeat.
    beat = utc(clock())
    print beat
    # A tool's end whose tool is named only refreshes the heartbeat of a receipt that waits on no
    # question, which is what every tool's end but an approved tool's meets: its plan, carried out
    # without the receipt's program where the receipt's status says so (the steps are
    # tovrel-source-hook-receipt.awk's).
    if (mark == "end" && tool != "") {
        print "plan"
        print "gone entry " safe(tool)
        print "touch " beat
    }
    # The recipe of a source, written where its folder holds none yet, so that it can be listed
    # and trusted.
    if (mark != "" && key != "") {
        print "recipe"
        print "{"
        display = ENVIRON["TOVREL_SOURCE_DISPLAY"]
        if (display != "") print "  \"displayName\" : " jsonstring(display) ","
        print "  \"method\" : \"reported\","
        print "  \"name\" : " jsonstring(key) ","
        print "  \"schema\" : \"app.gettovrel.activity-source.v1\","
        print "  \"type\" : \"reported\""
        print "}"
    }
}
