# One JSON string literal of the text on its input, for the hook script's recipe: in the layout
# Tovrel's own writer uses ("/" written as "\/"), of text kept to one line; bytes that are not UTF-8
# are dropped, so the file stays valid JSON.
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
END { printf "\"" }
