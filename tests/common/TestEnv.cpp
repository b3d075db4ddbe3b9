#include "tests/common/TestEnv.h"

#include "platform/Files.h"
#include "platform/StartAsBuilt.h"
#include "platform/ToolPaths.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <mutex>
#include <sys/prctl.h>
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
    if (staged_) setOrUnset("TOVREL_BIN_DIR", hadBin_, oldBin_);
    try { platform::Files::removeItem(base_); } catch (...) {}
}

MachineScope::MachineScope(const std::string& root) {
    if (const char* s = std::getenv("SIMMAC_ROOT")) { had_ = true; old_ = s; }
    ::setenv("SIMMAC_ROOT", root.c_str(), 1);
}

MachineScope::~MachineScope() { setOrUnset("SIMMAC_ROOT", had_, old_); }

void TempHome::openTo(uid_t uid, gid_t gid) {
    // mkdtemp makes the parent private to root; the user needs to pass through it.
    if (::chmod(base_.c_str(), 0755) != 0 || ::chown(home_.c_str(), uid, gid) != 0 ||
        ::chown(simRoot_.c_str(), uid, gid) != 0)
        throw std::runtime_error("cannot open " + base_ + " to user " + std::to_string(uid));
    if (staged_) return;
    // The user's processes run the build's tools and read its resources; the build tree may be out
    // of their reach (a checkout under /root, or in a folder made by mktemp -d), this folder is not.
    const std::string bin = stageBinaries(base_ + "/bin");
    if (const char* b = std::getenv("TOVREL_BIN_DIR")) { hadBin_ = true; oldBin_ = b; }
    ::setenv("TOVREL_BIN_DIR", bin.c_str(), 1);
    staged_ = true;
}

bool installedAsTheApplication(const std::string& executable) {
    struct stat st;
    return ::stat(executable.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & S_ISGID) != 0 && st.st_gid != 0;
}

void stageExecutable(const std::string& from, const std::string& to) {
    struct stat st;
    if (::stat(from.c_str(), &st) != 0) throw std::runtime_error("cannot read " + from);
    // A build made under a strict umask keeps its files to their owner: those are copied and opened
    // to others, still writable by the owner alone.
    const mode_t mode = (st.st_mode & 0755) | 0444 | ((st.st_mode & S_IXUSR) ? 0111 : 0);
    if ((st.st_mode & 0755) == mode && ::link(from.c_str(), to.c_str()) == 0) return;
    platform::Files::copyFile(from, to);
    // The group before the mode: a change of group clears the set-group-ID bit.
    const bool installed = (st.st_mode & S_ISGID) != 0;
    if ((installed && ::chown(to.c_str(), static_cast<uid_t>(-1), st.st_gid) != 0) ||
        ::chmod(to.c_str(), mode | (installed ? S_ISGID : 0)) != 0)
        throw std::runtime_error("cannot open " + to);
}

std::string stageBinaries(const std::string& folder) {
    namespace fs = std::filesystem;
    const fs::path from = platform::ToolPaths::binDir();
    for (const fs::path& dir : {fs::path(), fs::path("Resources")}) {
        const fs::path to = fs::path(folder) / dir;
        platform::Files::createDirectories(to.string(), 0755);
        if (::chmod(to.c_str(), 0755) != 0) throw std::runtime_error("cannot open " + to.string());
        for (const auto& entry : fs::directory_iterator(from / dir)) {
            const std::string name = entry.path().filename().string();
            if (!entry.is_regular_file() || name.starts_with("bench_")) continue;
            stageExecutable(entry.path().string(), (to / name).string());
        }
    }
    return folder;
}

bool becomeUnprivilegedUser(GroupHeld group) {
    const auto installed =
        group == GroupHeld::user ? std::nullopt : platform::CodeIdentityRecord::installedGroup();
    const gid_t real = group == GroupHeld::installedWhole ? installed.value_or(nobodyGid) : nobodyGid;
    const gid_t effective = installed.value_or(nobodyGid);
    return ::setgroups(0, nullptr) == 0 && ::setresgid(real, effective, effective) == 0 && ::setuid(nobodyUid) == 0;
}

std::string asUnprivilegedUser(const std::function<std::string()>& body, GroupHeld group) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        const bool asTheApplication = group == GroupHeld::asTheApplication;
        if (!becomeUnprivilegedUser(group)) ::_exit(100);
        // Not dumpable, as the application makes itself, so that the helper daemon serves it; any
        // other process of the user is dumpable again (the change of user made it not).
        if (asTheApplication ? platform::CodeIdentityRecord::refuseDebuggers() != 0
                             : ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0)
            ::_exit(103);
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
    // `fn` runs here, on the caller's thread, as the code under test expects (setup is the main
    // thread's); the watch over it runs beside it, and is over before this returns or throws.
    struct Watch {
        std::mutex mutex;
        std::condition_variable returned;
        bool done = false;
        bool late = false;
        std::thread thread;
        void finish() {
            {
                std::lock_guard lock(mutex);
                done = true;
            }
            returned.notify_all();
            if (thread.joinable()) thread.join();
        }
        ~Watch() { finish(); }
    } watch;
    watch.thread = std::thread([&] {
        std::unique_lock lock(watch.mutex);
        if (watch.returned.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return watch.done; })) return;
        watch.late = true;
        while (!watch.returned.wait_for(lock, std::chrono::milliseconds(20), [&] { return watch.done; })) release();
    });
    fn();
    watch.finish();
    return !watch.late;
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
