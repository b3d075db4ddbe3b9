#include "platform/SignalSource.h"

#include "platform/RunLoop.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <stdexcept>
#include <sys/signalfd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

struct SignalName {
    const char* name;
    int number;
};

constexpr SignalName kSignals[] = {
    {"SIGHUP", SIGHUP},   {"SIGINT", SIGINT},     {"SIGQUIT", SIGQUIT},   {"SIGILL", SIGILL},
    {"SIGTRAP", SIGTRAP}, {"SIGABRT", SIGABRT},   {"SIGBUS", SIGBUS},     {"SIGFPE", SIGFPE},
    {"SIGKILL", SIGKILL}, {"SIGUSR1", SIGUSR1},   {"SIGSEGV", SIGSEGV},   {"SIGUSR2", SIGUSR2},
    {"SIGPIPE", SIGPIPE}, {"SIGALRM", SIGALRM},   {"SIGTERM", SIGTERM},   {"SIGCHLD", SIGCHLD},
    {"SIGCONT", SIGCONT}, {"SIGSTOP", SIGSTOP},   {"SIGTSTP", SIGTSTP},   {"SIGTTIN", SIGTTIN},
    {"SIGTTOU", SIGTTOU}, {"SIGURG", SIGURG},     {"SIGXCPU", SIGXCPU},   {"SIGXFSZ", SIGXFSZ},
    {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF}, {"SIGWINCH", SIGWINCH}, {"SIGIO", SIGIO},
    {"SIGPWR", SIGPWR},   {"SIGSYS", SIGSYS},
    // No SIGINFO on Linux: the state-dump signal is SIGPWR here.
    {"SIGINFO", SIGPWR},
};

// Live sources, in creation order. A delivery is read by whichever source's descriptor wins and is
// then handed to every source of that signal, as each would get it on the platform we stand in for.
std::vector<SignalSource*>& liveSources() {
    static std::vector<SignalSource*> sources;
    return sources;
}

bool isLive(SignalSource* s) {
    auto& v = liveSources();
    return std::find(v.begin(), v.end(), s) != v.end();
}

int requireNumber(const std::string& name) {
    const int n = signalNumber(name);
    if (n < 0) throw std::invalid_argument("unknown signal name \"" + name + "\"");
    return n;
}

}  // namespace

int signalNumber(const std::string& name) {
    for (const auto& s : kSignals)
        if (name == s.name) return s.number;
    return -1;
}

void blockSignalsEarly(std::initializer_list<const char*> names) {
    sigset_t set;
    sigemptyset(&set);
    for (const char* n : names) sigaddset(&set, requireNumber(n));
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalSource::SignalSource(const std::string& name, std::function<void()> handler)
    : signo_(requireNumber(name)), handler_(std::move(handler)) {
    TOVREL_ASSERT_MAIN_THREAD();
    if (signo_ == SIGKILL || signo_ == SIGSTOP)
        throw std::invalid_argument("signal " + name + " cannot be caught");
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo_);
    // A signal set to be ignored is discarded when sent and never reaches a signalfd; blocking it
    // is what keeps its default action from happening, so an inherited "ignore" is undone.
    struct sigaction current {};
    if (::sigaction(signo_, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(signo_, &dfl, nullptr);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "signalfd for " + name);
    const int signo = signo_;
    const int fd = fd_;
    try {
        sourceId_ = RunLoop::main().addDescriptor(fd_, RunLoopMode::Common, [fd, signo] {
            int count = 0;
            signalfd_siginfo info;
            while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) ++count;
            for (int i = 0; i < count; ++i) {
                // A copy: a handler may destroy any source, its own included.
                const std::vector<SignalSource*> sources = liveSources();
                for (SignalSource* s : sources) {
                    if (!isLive(s) || s->signo_ != signo) continue;
                    std::function<void()> h = s->handler_;
                    if (h) h();
                }
            }
        });
    } catch (...) {
        ::close(fd_);
        throw;
    }
    liveSources().push_back(this);
}

SignalSource::~SignalSource() {
    auto& v = liveSources();
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
    RunLoop::main().removeDescriptor(sourceId_);
    // The signal stays blocked: unblocking would let a delivery that is still pending run its
    // default action (for most signals, ending the process).
    ::close(fd_);
}

}  // namespace platform
