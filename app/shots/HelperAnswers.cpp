// tovrel-shots: what the Helper's daemon answered, for the screens that show it. A stand-in on the
// shots' own helper socket answers one command of the one helper client; no daemon of the machine
// is asked. Every case of the Helper's presenter that a window shows has a shot.

#include "app/shots/Shots.h"

#include "engine/HelperPresenter.h"
#include "engine/HelperProtocol.h"
#include "engine/TovrelHelper.h"
#include "platform/RunLoop.h"
#include "sim/HelperState.h"
#include "sim/Machine.h"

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

void showHelper(const HelperShot& shot) {
    sim::Machine::update([&](platform::Json& state) {
        sim::HelperState::setFlag(state, "registered", shot.registered);
        sim::HelperState::setFlag(state, "approved", shot.approved);
        sim::HelperState::setSleepDisabled(state, shot.sleepDisabled);
    });
    HelperPresenter::assumeInstalled(shot.installed);
    // The flag as just set, not the reading of the shot before.
    (void)TovrelHelper::shared().sleepDisabledLiveState(/*forceRefresh=*/true);
    if (!shot.registered || !shot.approved) return;
    if (shot.daemon) {
        hearHelper(*shot.daemon, shot.enable);
        return;
    }
    // Registered anew, which a registration already there leaves as it is: nothing heard yet.
    try {
        (void)TovrelHelper::shared().registerHelper();
    } catch (const std::exception&) {
    }
}

const std::vector<HelperShot>& helperShots() {
    // In this order: each leaves the client as the next one expects it (an answer heard, or not).
    static const std::vector<HelperShot> shots = {
        {"checking", true, true, std::nullopt},
        {"not-installed", true, true, Daemon::refuses},
        {"refuses", true, true, Daemon::refuses, false, false, true},
        {"not-running", true, true, Daemon::absent},
        {"not-answering", true, true, Daemon::hangsUp},
        {"stuck-disabled", true, true, Daemon::absent, false, true},
        {"not-holding", true, true, Daemon::answers, true, false},
        {"holding", true, true, Daemon::answers, true, true},
        {"ready", true, true, Daemon::answers},
    };
    return shots;
}

void setHelperSocket(const std::string& path) { socketPath() = path; }

void hearHelper(Daemon how, bool enable) {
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
            // A refusal is a close without the greeting, as the daemon's peer check does it.
            if (how == Daemon::refuses) {
                ::close(fd);
                return;
            }
            (void)::send(fd, &HelperProtocol::greeting, 1, MSG_NOSIGNAL);
            char request[64];
            (void)::recv(fd, request, sizeof request, 0);
            if (how == Daemon::answers) (void)::send(fd, "ok\n", 3, MSG_NOSIGNAL);
            ::close(fd);
        });
    }
    if (enable) {
        helper.enable();
    } else {
        helper.disable();
    }
    (void)platform::RunLoop::main().runUntil([&] { return !helper.awaitingAnswer(); }, 5);
    if (daemon.joinable()) {
        ::shutdown(listening, SHUT_RDWR);  // an accept still waiting gives up
        daemon.join();
    }
    if (listening >= 0) ::close(listening);
    (void)::unlink(socketPath().c_str());
}

}  // namespace shots
