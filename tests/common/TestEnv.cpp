#include "tests/common/TestEnv.h"

#include "platform/Files.h"
#include "platform/ToolPaths.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <future>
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

bool waitFor(const std::function<bool()>& done, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

}  // namespace testenv
