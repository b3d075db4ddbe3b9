// A stand-in for the application on the helper's socket, for the daemon's peer check: an executable
// of its own that carries the application's identity, so that what the daemon judges is how it was
// started (its environment, a tracer), what code it runs and who writes.
//
//   helper_peer SOCKET [--forked-writer] [--connected-fd N] [--code-in-memory anonymous|written]
//                      [--dumpable] [--after-greeting dumpable|wait]
//
// Like the application, it holds its installed group as the exec gave it and makes itself not
// dumpable first; with --dumpable it makes itself dumpable instead (an installed start is not
// dumpable from its exec on).
// With --code-in-memory it then makes code of its own in memory, as code that was brought in and
// hides its library would: an anonymous executable page, or a page of its own executable's code
// written over (with the bytes it held). Prints "ready", then, with --connected-fd, the answer on the descriptor N, connected and
// written to before this program was exec'd. Then it reads one request per line from standard input
// and, for each, connects, waits for the greeting, writes the request with a line feed (from a
// forked child with --forked-writer) and reads the answer to its end. Each answer is one line:
// "served" (the reply "ok\n"), "refused" (closed without a greeting or without a reply) or "answered
// <text>". With --after-greeting, between the greeting and the write it makes itself dumpable, or
// says "greeted" and waits for a line of its input. A request "!dumpable" or "!written" is no
// request: it makes itself dumpable, or writes over its code, then, and says "done". It ends at the
// end of its input.

#include "engine/HelperProtocol.h"
#include "platform/CodeIdentityRecord.h"
#include "platform/StartAsBuilt.h"
#include "tests/helper/support/Receive.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

TOVREL_CODE_IDENTITY("app.gettovrel", TOVREL_TEAM_ID);

namespace {

using helpertest::receive;

void say(const std::string& line) {
    std::cout << line << std::endl;
}

std::string readToEnd(int fd) {
    timeval bound{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = receive(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    return text;
}

std::string verdict(const std::string& reply) {
    if (reply.empty()) return "refused";
    return reply == "ok\n" ? "served" : "answered " + reply;
}

std::string afterGreeting;

// Greeted, then written to, then read: the answer's verdict.
std::string exchange(int fd, const std::string& request) {
    timeval bound{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char greeting = 0;
    if (receive(fd, &greeting, 1) != 1 || greeting != HelperProtocol::greeting) return "refused";
    if (afterGreeting == "dumpable") ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    if (afterGreeting == "wait") {
        say("greeted");
        std::string go;
        std::getline(std::cin, go);
    }
    const std::string line = request + "\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) return "refused";
    return verdict(readToEnd(fd));
}

int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr;
    if (fd < 0 || !HelperProtocol::fillAddress(addr, path) ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return -1;
    return fd;
}

// Code in memory that no file holds; false if the system would not have it.
bool makeCodeInMemory(const std::string& how) {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (how == "anonymous")
        return ::mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) !=
               MAP_FAILED;
    if (how != "written") return false;
    auto* code = reinterpret_cast<volatile unsigned char*>(
        reinterpret_cast<std::uintptr_t>(&makeCodeInMemory) & ~static_cast<std::uintptr_t>(page - 1));
    void* start = const_cast<unsigned char*>(code);
    if (::mprotect(start, static_cast<size_t>(page), PROT_READ | PROT_WRITE | PROT_EXEC) != 0) return false;
    code[0] = code[0];
    return ::mprotect(start, static_cast<size_t>(page), PROT_READ | PROT_EXEC) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string socket = argv[1];
    bool forkedWriter = false, dumpable = false;
    int connected = -1;
    for (int i = 2; i < argc; ++i)
        if (std::strcmp(argv[i], "--dumpable") == 0) dumpable = true;
    if (dumpable ? ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0 : platform::CodeIdentityRecord::refuseDebuggers() != 0)
        return 3;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--forked-writer") == 0) forkedWriter = true;
        else if (std::strcmp(argv[i], "--dumpable") == 0) continue;
        else if (std::strcmp(argv[i], "--after-greeting") == 0 && i + 1 < argc) afterGreeting = argv[++i];
        else if (std::strcmp(argv[i], "--connected-fd") == 0 && i + 1 < argc) connected = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--code-in-memory") == 0 && i + 1 < argc) {
            if (!makeCodeInMemory(argv[++i])) return 3;
        } else return 2;
    }
    say("ready");
    if (connected >= 0) {
        say(verdict(readToEnd(connected)));
        ::close(connected);
    }
    for (std::string request; std::getline(std::cin, request);) {
        if (request == "!dumpable" || request == "!written") {
            const bool done = request == "!dumpable" ? ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0 : makeCodeInMemory("written");
            say(done ? "done" : "failed");
            continue;
        }
        const int fd = connectTo(socket);
        if (fd < 0) {
            say("no connection");
            continue;
        }
        if (!forkedWriter) {
            say(exchange(fd, request));
        } else {
            const pid_t writer = ::fork();
            if (writer == 0) {
                say(exchange(fd, request));
                ::_exit(0);
            }
            int status;
            ::waitpid(writer, &status, 0);
        }
        ::close(fd);
    }
    return 0;
}
