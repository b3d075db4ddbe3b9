#pragma once
// The words of the helper socket, shared by both ends: the application's helper client and the root
// daemon (helperd/). One connection carries one greeting (one byte, daemon to client, once the daemon
// has checked who connected), then one command ("enable\n" or "disable\n", one send, written only
// after the greeting) and at most one reply ("ok\n"), after which the daemon closes it. The greeting
// lets the daemon judge the code that writes the command: bytes already waiting when it looks were
// written before, possibly by other code in the same process (one that exec'd since), and are refused.
//
// Header-only and free of everything but the C and C++ runtimes, because the daemon links nothing of
// the application. Everything here is a constant or a pure function; any thread.

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>

namespace HelperProtocol {

// The socket's path on the Mac. A Mac has one /var/run, so each simulated Mac has its own, in its
// machine's folder: the daemon binds it there and the application connects there (the system
// volume's place of this path, platform/SystemVolume.h).
inline constexpr const char* socketPath = "/var/run/app.gettovrel.helper.sock";

inline constexpr std::string_view enableCommand = "enable";
inline constexpr std::string_view disableCommand = "disable";
// What the daemon answers to every request it read, known or not, once it has acted.
inline constexpr std::string_view reply = "ok\n";
// What a waiting client compares the trimmed answer with.
inline constexpr std::string_view replyWord = "ok";
// The daemon's one-byte greeting: "go ahead" (ASCII ENQ). Anything else from the daemon first is no
// greeting.
inline constexpr char greeting = '\x05';

// A client gives the daemon this long, from its connect, to greet it and (when it waits) to answer.
inline constexpr int receiveTimeoutSeconds = 5;
// The daemon gives a peer this long after its greeting to send the request before it closes the
// connection. It is well below the client's wait, so that a client queued behind an idle connection
// (served one at a time) still gets its answer within its own 5 seconds.
inline constexpr int requestTimeoutSeconds = 1;
// The daemon reads once, at most 63 bytes, into a zeroed 64-byte buffer.
inline constexpr std::size_t requestBufferSize = 64;
inline constexpr std::size_t requestReadBytes = requestBufferSize - 1;
// The client reads its one reply with at most this many bytes.
inline constexpr std::size_t replyReadBytes = 16;
// As deep as the system allows: a queue that any local user can fill with idle connections only
// delays the daemon, and the client never waits for room in it.
inline constexpr int listenBacklog = SOMAXCONN;

// The system tool that switches system sleep, and its arguments for each command.
inline constexpr const char* pmsetPath = "/usr/bin/pmset";
inline constexpr const char* sleepOffArguments[] = {"-a", "disablesleep", "1"};  // "enable"
inline constexpr const char* sleepOnArguments[] = {"-a", "disablesleep", "0"};   // "disable"

// Fills the address the same way at both ends: the whole record zeroed, the family set, the path
// copied with its terminating zero. False (and the record left zeroed) when the path does not fit
// in sun_path with its terminator. The length to hand to bind/connect is sizeof(sockaddr_un), this
// platform's own size of the whole record, not the length of the path.
inline bool fillAddress(sockaddr_un& addr, std::string_view path) {
    std::memset(&addr, 0, sizeof addr);
    if (path.size() + 1 > sizeof addr.sun_path || path.find('\0') != std::string_view::npos) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

namespace detail {

// Decodes one UTF-8 sequence at `i`; false for any malformed, overlong or surrogate form.
inline bool decodeOne(std::string_view s, std::size_t& i, char32_t& out) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t n;
    char32_t cp, min;
    if (c < 0x80) { out = c; ++i; return true; }
    if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; min = 0x10000; }
    else return false;
    if (i + n >= s.size()) return false;  // the sequence runs past the end
    for (std::size_t k = 1; k <= n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out = cp;
    i += n + 1;
    return true;
}

// Unicode white space and the newline set: what the platform trims as "white space and newlines".
inline constexpr bool isSpaceOrNewline(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace detail

// The bytes of a request or reply as text: decoded as UTF-8 (bytes that are not valid UTF-8 give the
// empty text) and trimmed of white space and newlines at both ends. Both ends compare this result
// exactly, case included.
inline std::string trimmedText(std::string_view bytes) {
    std::size_t i = 0, first = std::string_view::npos, end = 0;
    while (i < bytes.size()) {
        const std::size_t at = i;
        char32_t c;
        if (!detail::decodeOne(bytes, i, c)) return {};
        if (!detail::isSpaceOrNewline(c)) {
            if (first == std::string_view::npos) first = at;
            end = i;
        }
    }
    if (first == std::string_view::npos) return {};
    return std::string(bytes.substr(first, end - first));
}

}  // namespace HelperProtocol
