#include "tests/common/TestEnv.h"

#include "platform/Files.h"
#include "platform/ToolPaths.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace testenv {
namespace {

std::string makeTemp(const char* tag) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tovrel-" + tag + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    return pattern;
}

void setOrUnset(const char* name, bool had, const std::string& value) {
    if (had) ::setenv(name, value.c_str(), 1);
    else ::unsetenv(name);
}

}  // namespace

TempHome::TempHome() : base_(makeTemp("test")), home_(base_ + "/home"), simRoot_(base_ + "/simmac") {
    platform::Files::createDirectories(home_, 0755);
    platform::Files::createDirectories(simRoot_, 0755);
    if (const char* h = std::getenv("HOME")) { hadHome_ = true; oldHome_ = h; }
    if (const char* s = std::getenv("SIMMAC_ROOT")) { hadSim_ = true; oldSim_ = s; }
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("SIMMAC_ROOT", simRoot_.c_str(), 1);
}

TempHome::~TempHome() {
    setOrUnset("HOME", hadHome_, oldHome_);
    setOrUnset("SIMMAC_ROOT", hadSim_, oldSim_);
    try { platform::Files::removeItem(base_); } catch (...) {}
}

void TempHome::openTo(uid_t uid, gid_t gid) {
    // mkdtemp makes the parent private to root; the user needs to pass through it.
    if (::chmod(base_.c_str(), 0755) != 0 || ::chown(home_.c_str(), uid, gid) != 0 ||
        ::chown(simRoot_.c_str(), uid, gid) != 0)
        throw std::runtime_error("cannot open " + base_ + " to user " + std::to_string(uid));
}

std::string asUnprivilegedUser(const std::function<std::string()>& body) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobodyGid) != 0 || ::setuid(nobodyUid) != 0) ::_exit(100);
        std::string out;
        try {
            out = body();
        } catch (const std::exception& e) {
            out = std::string("threw: ") + e.what();
        }
        for (size_t at = 0; at < out.size();) {
            const ssize_t n = ::write(pipeFds[1], out.data() + at, out.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
    if (WIFEXITED(status)) return "exited " + std::to_string(WEXITSTATUS(status));
    return "killed by signal " + std::to_string(WTERMSIG(status));
}

TempDir::TempDir() : path_(makeTemp("dir")) {}
TempDir::~TempDir() {
    try { platform::Files::removeItem(path_); } catch (...) {}
}

std::string binPath(const std::string& name) { return platform::ToolPaths::binDir() + "/" + name; }

bool returnsWithin(double seconds, const std::function<void()>& fn, const std::function<void()>& release) {
    auto done = std::async(std::launch::async, fn);
    const bool inTime = done.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
    if (!inTime) {
        do release();
        while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready);
    }
    done.get();
    return inTime;
}

void releaseFifo(const std::string& path) {
    for (int flags : {O_WRONLY | O_NONBLOCK, O_RDONLY | O_NONBLOCK}) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
}

void rewriteInPlace(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path + " to rewrite it");
    const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (!whole) throw std::runtime_error("cannot rewrite " + path);
}

ScarceDescriptors::ScarceDescriptors(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (base < 0) throw std::runtime_error("cannot open /dev/null");
    taken_.push_back(base);
    // The limit goes just above the highest descriptor open now, so none that is open lies beyond it.
    int highest = base;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(fds)) highest = std::max(highest, std::atoi(e->d_name));
        ::closedir(fds);
    }
    const rlimit scarce{static_cast<rlim_t>(highest + 1 + spare), old_.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &scarce) != 0) throw std::runtime_error("cannot lower the descriptor limit");
    // Every number below the limit taken, then the highest `spare` of them given back.
    for (int fd; (fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0)) >= 0;) taken_.push_back(fd);
    for (int i = 0; i < spare && taken_.size() > 1; ++i) {
        ::close(taken_.back());
        taken_.pop_back();
    }
}

ScarceDescriptors::~ScarceDescriptors() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old_);
}

bool waitFor(const std::function<bool()>& done, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

}  // namespace testenv
