#include "tests/helper/support/HelperTestSupport.h"

#include "engine/HelperProtocol.h"
#include "helperd/Pmset.h"
#include "platform/Files.h"
#include "platform/StartAsBuilt.h"
#include "sim/HelperState.h"
#include "sim/Machine.h"
#include "tests/common/TestEnv.h"
#include "tests/helper/support/Receive.h"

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

// SIGKILL, then reaped: the process is gone when this returns, and `pid` is -1.
void killAndReap(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

}  // namespace

namespace {

// Makes getsockopt(..., SO_PEERPIDFD, ...) fail with `error`.
bool failSocketPidfds(int error) {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getsockopt, 0, 3),  // anything else: allowed
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 2 * sizeof(__u64)),  // optname
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SO_PEERPIDFD, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(program)), program};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

}  // namespace

ServedDaemon::ServedDaemon(std::string path, helperd::PeerVerifier verifier, helperd::CommandRunner runner,
                           SocketPidfds socketPidfds, helperd::Pause pause, double toolBound)
    : path_(std::move(path)) {
    pid_ = ::fork();
    if (pid_ == 0) {
        // The daemon's stand-in, not the application's: a test reads its descriptors in /proc, which
        // a copy of a test binary that refused debuggers would keep from an ordinary user.
        ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        // Nor in the group this binary may be installed set-group-ID to, as launchd starts the
        // daemon: a test that reads or lowers its limits is then one of its own user and group.
        if (platform::CodeIdentityRecord::leaveInstalledGroup() != 0) ::_exit(99);
        if (socketPidfds == SocketPidfds::unknown && !failSocketPidfds(ENOPROTOOPT)) ::_exit(99);
        if (socketPidfds == SocketPidfds::peerReaped && !failSocketPidfds(ESRCH)) ::_exit(99);
        ::_exit(helperd::serve(path_, verifier, runner, pause, toolBound));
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
    return testenv::waitFor([&] { return testenv::listensOn(pid_, path_); }, seconds);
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

Exchange sendRequest(const std::string& path, std::string_view request, Writes writes, double timeoutSeconds) {
    const int fd = connectRaw(path);
    if (fd < 0) return Exchange{};
    Exchange result = exchangeOn(fd, request, writes, timeoutSeconds);
    ::close(fd);
    return result;
}

Exchange exchangeOn(int fd, std::string_view request, Writes writes, double timeoutSeconds) {
    Exchange result;
    result.connected = true;
    timeval bound{static_cast<time_t>(timeoutSeconds), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    const auto write = [&] {
        if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    };
    if (writes == Writes::beforeGreeting) write();
    char greeting = 0;
    result.greeted = receive(fd, &greeting, 1) == 1 && greeting == HelperProtocol::greeting;
    if (!result.greeted) return result;
    if (writes == Writes::afterGreeting) write();
    // A client that writes nothing hangs up its side, as one that connects and closes would.
    if (writes == Writes::nothing) ::shutdown(fd, SHUT_WR);
    char buffer[256];
    for (;;) {
        const ssize_t n = receive(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        result.replied = true;
        result.reply.append(buffer, static_cast<size_t>(n));
    }
    return result;
}

LiveApplication::LiveApplication(const std::function<std::string()>& body) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(pipeFds[0]);
        if (!testenv::becomeUnprivilegedUser(testenv::GroupHeld::asTheApplication)) ::_exit(100);
        // As the application does first (a change of user makes a process not dumpable as well,
        // unless the system is set to keep such processes dumpable).
        if (platform::CodeIdentityRecord::refuseDebuggers() != 0) ::_exit(103);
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

void LiveApplication::kill() { killAndReap(pid_); }

AppStandIn::AppStandIn(const std::string& executable, const std::string& socket, const Options& options) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    std::vector<std::string> args = {executable, socket};
    if (options.forkedWriter) args.push_back("--forked-writer");
    if (!options.codeInMemory.empty()) args.insert(args.end(), {"--code-in-memory", options.codeInMemory});
    if (!options.writtenBeforeExec.empty()) args.insert(args.end(), {"--connected-fd", "3"});
    if (options.dumpable) args.push_back("--dumpable");
    if (!options.afterGreeting.empty()) args.insert(args.end(), {"--after-greeting", options.afterGreeting});
    // A sanitizer build's runtime refuses to start behind a preloaded library unless told not to
    // check its place in the library list; other builds ignore the setting.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "ASAN_OPTIONS=verify_asan_link_order=0"};
    env.insert(env.end(), options.env.begin(), options.env.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
        // Any process of that user, which then starts the stand-in: its start is what gives it the group.
        if (!options.asRoot && !testenv::becomeUnprivilegedUser(testenv::GroupHeld::user)) ::_exit(100);
        // Set after the change of user, which clears it: the stand-in never outlives the test.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        if (!options.writtenBeforeExec.empty()) {
            // The connection is made and written to by this process, which is the test's until the
            // exec: what the daemon sees of it later is the stand-in, with the bytes already waiting.
            const int fd = connectRaw(socket);
            if (fd < 0) ::_exit(101);
            ::send(fd, options.writtenBeforeExec.data(), options.writtenBeforeExec.size(), MSG_NOSIGNAL);
            // Without close-on-exec (which dup2 onto the same number would keep): the stand-in reads
            // the answer on it.
            if (::dup2(fd, 3) < 0 || ::fcntl(3, F_SETFD, 0) != 0) ::_exit(102);
        }
        ::execve(executable.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toPeer_ = in[1];
    fromPeer_ = out[0];
    started_ = pid_ > 0 && readLine() == "ready";
}

AppStandIn::~AppStandIn() {
    kill();
    if (toPeer_ >= 0) ::close(toPeer_);
    if (fromPeer_ >= 0) ::close(fromPeer_);
}

std::string AppStandIn::request(const std::string& command) { return send(command) ? readLine() : "not sent"; }

bool AppStandIn::send(const std::string& line) {
    const std::string text = line + "\n";
    return ::write(toPeer_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string AppStandIn::readLine() {
    // Every exchange of the stand-in is bounded (15 s per read), so this returns.
    for (;;) {
        const size_t nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        char buf[256];
        const ssize_t n = ::read(fromPeer_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "ended";
        buffered_.append(buf, static_cast<size_t>(n));
    }
}

void AppStandIn::kill() { killAndReap(pid_); }

std::string stageStandIn(const std::string& folder) {
    const std::string copy = folder + "/helper_peer";
    testenv::stageExecutable(HELPER_PEER, copy);
    return copy;
}

std::string standInExecutable() { return HELPER_PEER; }

std::string stageHiddenPreload(const std::string& folder) {
    const std::string copy = folder + "/hidden_preload.so";
    const auto bytes = platform::Files::read(HELPER_HIDDEN_PRELOAD);
    if (bytes) platform::Files::writeAtomically(copy, *bytes, 0755);
    if (::chown(copy.c_str(), testenv::nobodyUid, testenv::nobodyGid) != 0) return "";
    return copy;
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
        return runTool ? helperd::startPmset(args) : pid_t{-1};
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
