# The recipe of a reported source, written by the hook script where the source's folder holds none
# yet, so that the source can be listed and trusted: its name (TOVREL_SOURCE_KEY, or
# TOVREL_SOURCE_NAME) and display name (TOVREL_SOURCE_DISPLAY) from the environment, in the layout
# Tovrel's own writer uses. Prints nothing for a source without a name. Reads no input.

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
BEGIN {
    key = ENVIRON["TOVREL_SOURCE_KEY"]
    if (key == "") key = ENVIRON["TOVREL_SOURCE_NAME"]
    if (key == "") exit
    print "{"
    display = ENVIRON["TOVREL_SOURCE_DISPLAY"]
    if (display != "") print "  \"displayName\" : " jsonstring(display) ","
    print "  \"method\" : \"reported\","
    print "  \"name\" : " jsonstring(key) ","
    print "  \"schema\" : \"app.gettovrel.activity-source.v1\","
    print "  \"type\" : \"reported\""
    printf "}"
}
