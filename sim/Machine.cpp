#include "sim/Machine.h"

#include "platform/Files.h"
#include "platform/ProcessInfo.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <stdexcept>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#ifndef TOVREL_SIM_DEFAULT_ROOT
#define TOVREL_SIM_DEFAULT_ROOT "/tmp/tovrel-simmac"
#endif

namespace sim {
namespace {

void removeDeadHolders(Json& value) {
    if (value.is_array()) {
        Json kept = Json::array();
        for (auto& e : value) {
            if (e.is_object() && !Machine::holderAlive(e)) continue;
            removeDeadHolders(e);
            kept.push_back(std::move(e));
        }
        value = std::move(kept);
    } else if (value.is_object()) {
        for (auto& [k, v] : value.items()) removeDeadHolders(v);
    }
}

// The last state parsed, with the text it came from: readers many times a second mostly find the
// text unchanged, and comparing it costs far less than parsing it again.
struct ParsedState {
    std::mutex mutex;
    std::string text;
    Json state;
};

Json readRaw() {
    static ParsedState cache;
    auto text = platform::Files::read(Machine::statePath());
    if (!text) return Json::object();
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (!cache.text.empty() && cache.text == *text) return cache.state;
    }
    auto parsed = platform::parseJson(*text);
    if (!parsed || !parsed->is_object()) return Json::object();
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.text = std::move(*text);
    cache.state = *parsed;
    return *parsed;
}

// Holds the state lock for one update. The lock file stays; only its flock matters. It is opened for
// reading only, because root (the daemon's tools, launchd) and the user's application share it and
// flock needs no more; a file made by one stays usable by the other.
class StateLock {
public:
    explicit StateLock(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) throw std::runtime_error("simulated Mac: cannot open " + path + ": " + std::strerror(errno));
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                int e = errno;
                ::close(fd_);
                throw std::runtime_error("simulated Mac: cannot lock " + path + ": " + std::strerror(e));
            }
        }
    }
    ~StateLock() { ::close(fd_); }  // closing releases the flock
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace

std::string Machine::root() {
    const char* env = std::getenv("SIMMAC_ROOT");
    if (env && *env) return env;
    return TOVREL_SIM_DEFAULT_ROOT;
}

std::string Machine::statePath() { return platform::Files::join(root(), "state.json"); }

Json Machine::read() {
    Json state = readRaw();
    removeDeadHolders(state);
    return state;
}

Json Machine::update(const std::function<void(Json&)>& change) {
    const std::string dir = root();
    try {
        platform::Files::createDirectories(dir, 0755);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("simulated Mac: ") + e.what());
    }
    StateLock lock(platform::Files::join(dir, "state.lock"));
    Json state = readRaw();
    // Dead holders are dropped for good at each write, so the file does not grow with history.
    removeDeadHolders(state);
    change(state);
    try {
        platform::Files::writeAtomically(statePath(), platform::writeJson(state, {.pretty = true}) + "\n", 0644,
                                         false);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("simulated Mac: ") + e.what());
    }
    return state;
}

Json Machine::holderEntry(pid_t pid) {
    if (pid <= 0) pid = ::getpid();
    Json e = Json::object();
    e["pid"] = pid;
    auto start = platform::ProcessInfo::startTime(pid);
    e["pidStart"] = start ? *start : 0.0;
    return e;
}

bool Machine::holderAlive(const Json& entry) {
    auto it = entry.find("pid");
    if (it == entry.end() || !it->is_number_integer()) return true;
    pid_t pid = it->get<pid_t>();
    // A holder that exited is gone even while nobody has reaped it yet.
    if (!platform::ProcessInfo::isAlive(pid) || platform::ProcessInfo::isZombie(pid)) return false;
    auto st = entry.find("pidStart");
    if (st == entry.end() || !st->is_number()) return true;
    auto now = platform::ProcessInfo::startTime(pid);
    // The start time is computed the same way every time, from the same clock ticks, so the holder's
    // own process gives exactly the recorded value; any difference is a process id reused by
    // another process, however soon after.
    if (now && *now != st->get<double>() && st->get<double>() != 0.0) return false;
    return true;
}

MachineWatch::MachineWatch() {
    const std::string dir = Machine::root();
    try {
        platform::Files::createDirectories(dir, 0755);
    } catch (...) {
        // Without a root nothing can change either; the watch simply never fires.
    }
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF);
}

MachineWatch::~MachineWatch() {
    if (fd_ >= 0) ::close(fd_);
}

bool MachineWatch::drain() {
    bool changed = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            if (ev->len > 0 && std::strcmp(ev->name, "state.json") == 0) changed = true;
            if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) gone_ = true;
            p += sizeof(inotify_event) + ev->len;
        }
    }
    return changed;
}

namespace {
const Json* sectionValue(const Json& state, const char* section, const char* key) {
    auto s = state.find(section);
    if (s == state.end() || !s->is_object()) return nullptr;
    auto k = s->find(key);
    if (k == s->end()) return nullptr;
    return &*k;
}
}  // namespace

bool readBool(const Json& state, const char* section, const char* key, bool fallback) {
    const Json* v = sectionValue(state, section, key);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
}

long long readInt(const Json& state, const char* section, const char* key, long long fallback) {
    const Json* v = sectionValue(state, section, key);
    return v && v->is_number_integer() ? v->get<long long>() : fallback;
}

double readDouble(const Json& state, const char* section, const char* key, double fallback) {
    const Json* v = sectionValue(state, section, key);
    return v && v->is_number() ? v->get<double>() : fallback;
}

std::string readString(const Json& state, const char* section, const char* key, const std::string& fallback) {
    const Json* v = sectionValue(state, section, key);
    return v && v->is_string() ? v->get<std::string>() : fallback;
}

}  // namespace sim
