// tovrel-shots: what the Helper's daemon answered, for the screens that show it. A stand-in on the
// shots' own helper socket answers one command of the one helper client; no daemon of the machine
// is asked.

#include "app/shots/Shots.h"

#include "engine/HelperProtocol.h"
#include "engine/TovrelHelper.h"
#include "platform/RunLoop.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace shots {
namespace {

std::string& socketPath() {
    static std::string path;
    return path;
}

}  // namespace

void setHelperSocket(const std::string& path) { socketPath() = path; }

void hearHelper(Daemon how) {
    auto& helper = TovrelHelper::shared();
    int listening = -1;
    std::thread daemon;
    if (how != Daemon::absent) {
        listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr;
        (void)::unlink(socketPath().c_str());
        if (listening < 0 || !HelperProtocol::fillAddress(addr, socketPath()) ||
            ::bind(listening, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listening, 1) != 0)
            return;
        daemon = std::thread([listening, how] {
            const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            (void)::send(fd, &HelperProtocol::greeting, 1, MSG_NOSIGNAL);
            char request[64];
            (void)::recv(fd, request, sizeof request, 0);
            if (how == Daemon::answers) (void)::send(fd, "ok\n", 3, MSG_NOSIGNAL);
            ::close(fd);
        });
    }
    helper.disable();
    (void)platform::RunLoop::main().runUntil([&] { return !helper.awaitingAnswer(); }, 5);
    if (daemon.joinable()) {
        ::shutdown(listening, SHUT_RDWR);  // an accept still waiting gives up
        daemon.join();
    }
    if (listening >= 0) ::close(listening);
    (void)::unlink(socketPath().c_str());
}

}  // namespace shots
