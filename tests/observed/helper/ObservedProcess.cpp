// A process for the observed-source tests to find in the process table, with a marker of the
// test's choosing in its command line:
//   observed_process busy MARKER READY      spins on the processor
//   observed_process listen MARKER READY    holds a TCP listener on 127.0.0.1 only
//   observed_process connect MARKER READY   holds a listener and an established client connection to it
// It creates the file READY once set up and then lives until it is ended, or until its parent (the
// test) is gone, so a failing test leaves nothing behind.

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int fail(const char* what) {
    std::perror(what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: observed_process busy|listen|connect MARKER READY\n");
        return 2;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() == 1) return 0;  // the parent died before the line above took effect
    const bool busy = std::strcmp(argv[1], "busy") == 0;
    const bool connectToo = std::strcmp(argv[1], "connect") == 0;
    int listener = -1, client = -1, accepted = -1;
    if (!busy) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        if (listener < 0) return fail("socket");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0) return fail("bind");
        if (::listen(listener, 1) != 0) return fail("listen");
        len = sizeof addr;
        if (::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail("getsockname");
        if (connectToo) {
            client = ::socket(AF_INET, SOCK_STREAM, 0);
            if (client < 0) return fail("socket");
            len = sizeof addr;
            if (::connect(client, reinterpret_cast<sockaddr*>(&addr), len) != 0) return fail("connect");
            accepted = ::accept(listener, nullptr, nullptr);
            if (accepted < 0) return fail("accept");
        }
    }
    std::FILE* ready = std::fopen(argv[3], "w");
    if (!ready) return fail("ready file");
    std::fclose(ready);
    if (busy) {
        for (;;) asm volatile("" ::: "memory");  // a loop the compiler cannot drop
    }
    for (;;) ::pause();
}
