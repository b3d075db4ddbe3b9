#include "sim/Machine.h"

#include "platform/Files.h"
#include "platform/ProcessInfo.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stdexcept>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <utility>
#include <variant>

#ifndef TOVREL_SIM_DEFAULT_ROOT
#define TOVREL_SIM_DEFAULT_ROOT "/tmp/tovrel-simmac"
#endif

namespace sim {
namespace {

// Drops from every array in `value` the objects whose holder `alive` says is gone.
template <class Alive>
void removeDeadHolders(Json& value, const Alive& alive) {
    if (value.is_array()) {
        Json kept = Json::array();
        for (auto& e : value) {
            if (e.is_object() && !alive(e)) continue;
            removeDeadHolders(e, alive);
            kept.push_back(std::move(e));
        }
        value = std::move(kept);
    } else if (value.is_object()) {
        for (auto& [k, v] : value.items()) removeDeadHolders(v, alive);
    }
}

// The holders found alive, each watched through a pidfd on its own process, so a pid reused
// meanwhile cannot pass for the holder, and one poll() answers for every holder.
class HolderWatch {
public:
    // Whether every watched holder still runs. A poll that fails answers no, so the caller looks
    // again rather than trusting what it saw before.
    bool allRunning() const { return watched_.allRunning(); }

    // Starts a pass over a state: forgets the holders whose process has ended since.
    void beginPass() {
        complete_ = true;
        watched_.beginRound();
    }

    // Whether the holder of `entry` is alive; one met for the first time is asked as holderAlive()
    // asks, and watched from then on.
    bool alive(const Json& entry) {
        auto pid = entry.find("pid");
        if (pid == entry.end() || !pid->is_number_integer()) return true;
        auto start = entry.find("pidStart");
        const Key key{pid->get<pid_t>(), start != entry.end() && start->is_number()
                                             ? std::optional<double>(start->get<double>())
                                             : std::nullopt};
        if (watched_.find(key)) return true;
        if (key.first <= 0) return false;
        // Opened before the check, so the descriptor is on the process that the check found.
        const int fd = platform::ProcessInfo::openPidfd(key.first);
        if (fd < 0) {
            if (errno == ESRCH) return false;
            // No descriptor to watch (out of descriptors, say): this holder is asked at every read.
            complete_ = false;
            return Machine::holderAlive(entry);
        }
        if (!Machine::holderAlive(entry)) {
            ::close(fd);
            return false;
        }
        watched_.hold(key, fd, {});
        return true;
    }

    // Ends a pass: stops watching the holders it did not meet. Answers whether every live holder
    // it met is watched, so that an unchanged state may be answered by allRunning() alone.
    bool endPass() {
        watched_.endRound();
        return complete_;
    }

private:
    using Key = std::pair<pid_t, std::optional<double>>;
    platform::ProcessInfo::HeldProcesses<Key, std::monostate> watched_;
    bool complete_ = true;
};

// The last state read, as its text, as parsed and with its dead holders left out: readers many
// times a second mostly find the text unchanged and every holder still running, and checking that
// costs far less than parsing the text and asking after each holder again. The live state is
// shared with the readers and never changed once made.
struct ReadCache {
    std::mutex mutex;
    std::string text;
    Json parsed;
    std::shared_ptr<const Json> live;  // of `text`, while every holder kept in it is watched
    HolderWatch holders;
};

std::shared_ptr<const Json> emptyState() {
    static const auto empty = std::make_shared<const Json>(Json::object());
    return empty;
}

// The state as the file holds it now, with the entries of ended holders left out.
std::shared_ptr<const Json> readLive() {
    static ReadCache cache;
    auto text = platform::Files::read(Machine::statePath());
    if (!text) return emptyState();
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.text.empty() || cache.text != *text) {
        auto parsed = platform::parseJson(*text);
        if (!parsed || !parsed->is_object()) return emptyState();
        cache.text = std::move(*text);
        cache.parsed = std::move(*parsed);
        cache.live.reset();
    } else if (cache.live && cache.holders.allRunning()) {
        return cache.live;
    }
    cache.holders.beginPass();
    Json live = cache.parsed;
    removeDeadHolders(live, [&](const Json& entry) { return cache.holders.alive(entry); });
    auto shared = std::make_shared<const Json>(std::move(live));
    // A holder that could not be watched is asked again at the next read.
    cache.live = cache.holders.endPass() ? shared : nullptr;
    return shared;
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

Json Machine::read() { return *readLive(); }

std::shared_ptr<const Json> Machine::readShared() { return readLive(); }

namespace {

// The update itself, on a root that exists: under the lock, read, change, publish.
Json updateIn(const std::string& dir, const std::function<void(Json&)>& change) {
    StateLock lock(platform::Files::join(dir, "state.lock"));
    // Dead holders are dropped for good at each write, so the file does not grow with history.
    Json state = *readLive();
    change(state);
    try {
        platform::Files::writeAtomically(Machine::statePath(), platform::writeJson(state, {.pretty = true}) + "\n",
                                         0644, false);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("simulated Mac: ") + e.what());
    }
    return state;
}

}  // namespace

Json Machine::update(const std::function<void(Json&)>& change) {
    const std::string dir = root();
    try {
        platform::Files::createDirectories(dir, 0755);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("simulated Mac: ") + e.what());
    }
    return updateIn(dir, change);
}

bool Machine::updateIfPresent(const std::function<void(Json&)>& change) {
    const std::string dir = root();
    if (!platform::Files::isDirectory(dir)) return false;
    try {
        (void)updateIn(dir, change);
    } catch (const std::exception&) {
        // Removed while we were at it (the lock or the new state could not be made in it): what
        // was to be taken back went with it.
        if (!platform::Files::isDirectory(dir)) return false;
        throw;
    }
    return true;
}

Json Machine::holderEntry(pid_t pid) {
    if (pid <= 0) pid = ::getpid();
    Json e = Json::object();
    e["pid"] = pid;
    // The start after boot: the same for every process that reads it, whatever the wall clock does.
    auto start = platform::ProcessInfo::startTimeAfterBoot(pid);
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
    auto now = platform::ProcessInfo::startTimeAfterBoot(pid);
    // The start time is computed the same way every time, from the same clock ticks, so the holder's
    // own process gives exactly the recorded value; any difference is a process id reused by
    // another process, however soon after.
    if (now && *now != st->get<double>() && st->get<double>() != 0.0) return false;
    return true;
}

MachineWatch::MachineWatch(bool toldOfRemoval) {
    const std::string dir = Machine::root();
    try {
        platform::Files::createDirectories(dir, 0755);
    } catch (...) {
        // Without a root nothing can change either; the watch simply never fires.
    }
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF);
    if (!toldOfRemoval) return;
    std::string path = dir;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path == "/") return;
    const size_t slash = path.rfind('/');
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    parentWatch_ = ::inotify_add_watch(fd_, parent.c_str(), IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR);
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
            p += sizeof(inotify_event) + ev->len;
            if (parentWatch_ >= 0 && ev->wd == parentWatch_) {
                if (ev->len > 0 && (ev->mask & (IN_DELETE | IN_MOVED_FROM)) && name_ == ev->name) gone_ = true;
                continue;
            }
            if (ev->len > 0 && std::strcmp(ev->name, "state.json") == 0) changed = true;
            if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) gone_ = true;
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
