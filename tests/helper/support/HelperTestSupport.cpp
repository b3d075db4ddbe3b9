#include "tests/helper/support/HelperTestSupport.h"

#include "helperd/Pmset.h"
#include "platform/Files.h"
#include "sim/HelperState.h"
#include "sim/Machine.h"
#include "tests/common/TestEnv.h"

#include <csignal>
#include <cstddef>
#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace helpertest {

namespace {

int decodeStatus(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

namespace {

// Makes getsockopt(..., SO_PEERPIDFD, ...) fail as a kernel without the option does.
bool refuseSocketPidfds() {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getsockopt, 0, 3),  // anything else: allowed
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 2 * sizeof(__u64)),  // optname
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SO_PEERPIDFD, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOPROTOOPT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(program)), program};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

}  // namespace

ServedDaemon::ServedDaemon(std::string path, helperd::PeerVerifier verifier, helperd::CommandRunner runner,
                           bool socketPidfds)
    : path_(std::move(path)) {
    pid_ = ::fork();
    if (pid_ == 0) {
        if (!socketPidfds && !refuseSocketPidfds()) ::_exit(99);
        ::_exit(helperd::serve(path_, verifier, runner));
    }
}

ServedDaemon::~ServedDaemon() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
}

bool ServedDaemon::waitUntilServing(double seconds) {
    return testenv::waitFor([&] { return connects(path_); }, seconds);
}

std::optional<int> ServedDaemon::waitForExit(double seconds) {
    testenv::waitFor(
        [&] {
            int status;
            if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = decodeStatus(status);
            return status_.has_value();
        },
        seconds);
    return status_;
}

Exchange sendRequest(const std::string& path, std::string_view request, bool send, double timeoutSeconds) {
    Exchange result;
    const int fd = connectRaw(path);
    if (fd < 0) return result;
    result.connected = true;
    if (send && !request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // A client that writes nothing hangs up its side, as one that connects and closes would.
    if (!send) ::shutdown(fd, SHUT_WR);
    timeval bound{static_cast<time_t>(timeoutSeconds), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char buffer[256];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        result.replied = true;
        result.reply.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return result;
}

LiveApplication::LiveApplication(const std::function<std::string()>& body) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(pipeFds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(testenv::nobodyGid) != 0 || ::setuid(testenv::nobodyUid) != 0)
            ::_exit(100);
        const std::string out = body();
        for (size_t at = 0; at < out.size();) {
            const ssize_t n = ::write(pipeFds[1], out.data() + at, out.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        ::close(pipeFds[1]);
        for (;;) ::pause();  // until killed
    }
    ::close(pipeFds[1]);
    answerFd_ = pipeFds[0];
}

LiveApplication::~LiveApplication() {
    kill();
    if (answerFd_ >= 0) ::close(answerFd_);
}

const std::string& LiveApplication::answer() {
    if (!answer_) {
        std::string out;
        char buf[1024];
        for (ssize_t n; answerFd_ >= 0 && (n = ::read(answerFd_, buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<size_t>(n));
        answer_ = out.empty() ? "ended" : out;
    }
    return *answer_;
}

void LiveApplication::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

helperd::CommandRunner recordingPmset(std::string logFile, bool runTool) {
    return [logFile, runTool](const std::vector<std::string>& args) {
        std::string line;
        for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
        line += "\n";
        const int fd = ::open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ssize_t ignored = ::write(fd, line.data(), line.size());
            (void)ignored;
            ::close(fd);
        }
        if (runTool) helperd::runPmset(args);
    };
}

std::vector<std::string> readLines(const std::string& file) {
    std::vector<std::string> lines;
    const auto text = platform::Files::read(file);
    if (!text) return lines;
    size_t start = 0;
    while (start < text->size()) {
        const size_t nl = text->find('\n', start);
        lines.push_back(text->substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

bool sleepDisabled() { return sim::HelperState::sleepDisabled(sim::Machine::read()); }

void setSleepDisabled(bool disabled) {
    sim::Machine::update([&](sim::Json& state) { sim::HelperState::setSleepDisabled(state, disabled); });
}

}  // namespace helpertest
