#pragma once
// The simulated Mac's machine state, shared by every process that takes part: the application, the
// daemon's stand-in tools, `simmac` and the tests.
//
// The state is one JSON object in "<root>/state.json", where <root> is $SIMMAC_ROOT or the build's
// default. Each area keeps its own top-level section ("power", "lid", "assertions", "displays",
// "helper", "motion", ...) and reads a missing key as its own default, so a fresh root is a Mac with
// the lid open on AC power. The power side's sections and keys (lid, power, assertions, activities,
// displays.external, the SleepDisabled flag) are listed in sim/PowerState.h.
//
// Changes go through update(): under an exclusive lock on "<root>/state.lock" the state is read,
// changed and written to a temporary file that is renamed over state.json, so a reader never sees a
// half-written state and two writers never lose each other's change. Readers take no lock.
//
// Entries held by a process (an assertion, a running tool) carry "pid" and "pidStart" (the process
// start time, in seconds after boot, which no step of the wall clock moves). They die with their
// process: read() leaves out every entry whose process is gone (or whose pid now names another
// process), so nobody has to poll for deaths. A holder found alive is watched from then on through
// a pidfd on its process, so a later read of an unchanged state asks the kernel once for all
// holders. holderEntry() makes the two fields for the calling process.
//
// MachineWatch notices every replacement of state.json through inotify, without polling.
//
// Thread safety: any thread, any process. Failure: update() throws std::runtime_error when the root
// cannot be created or written; read() of a missing or unreadable state gives an empty object.

#include "platform/Json.h"

#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

namespace sim {

using platform::Json;

class Machine {
public:
    static std::string root();
    static std::string statePath();

    // The current state with dead holders' entries removed from every array in it.
    static Json read();
    // The same, shared rather than copied, for readers many times a second; never changed.
    static std::shared_ptr<const Json> readShared();
    // Applies `change` under the lock and publishes the result; returns the new state.
    static Json update(const std::function<void(Json&)>& change);
    // As update(), for a change that only takes back what the caller put there (an entry it
    // holds): a root that no longer exists has nothing of it left, so it is not made again and the
    // answer is false. A process that outlives its machine (a tool ending after the test that ran
    // it removed the root) thus leaves no root behind.
    static bool updateIfPresent(const std::function<void(Json&)>& change);

    // {"pid": <pid>, "pidStart": <start time after boot>} for the calling process (or `pid`).
    static Json holderEntry(pid_t pid = 0);
    // Whether an entry with "pid"/"pidStart" belongs to a live process (entries without "pid"
    // count as alive: they are nobody's).
    static bool holderAlive(const Json& entry);
};

// Readable whenever state.json was replaced; call drain() after each wake-up.
class MachineWatch {
public:
    // `toldOfRemoval`: the folder that holds the machine's is watched too, for gone() (below);
    // only a process that ends with the machine (launchd) needs it.
    explicit MachineWatch(bool toldOfRemoval = false);
    ~MachineWatch();
    MachineWatch(const MachineWatch&) = delete;
    MachineWatch& operator=(const MachineWatch&) = delete;

    int fd() const { return fd_; }
    // Consumes pending events; true when one of them was a change of the state.
    bool drain();
    // Whether a drained event said the machine's folder itself was removed or moved away: its
    // state is gone for good and nothing will change it any more. Told of its removal, it knows at
    // once from the folder that holds it: the folder's own event waits while anything in it is still
    // open (a daemon's log, its socket).
    bool gone() const { return gone_; }

private:
    int fd_ = -1;
    int parentWatch_ = -1;
    std::string name_;  // the machine's folder's name in the folder that holds it
    bool gone_ = false;
};

// Typed reading helpers for areas: state[section][key] or the default when missing or of another kind.
bool readBool(const Json& state, const char* section, const char* key, bool fallback);
long long readInt(const Json& state, const char* section, const char* key, long long fallback);
double readDouble(const Json& state, const char* section, const char* key, double fallback);
std::string readString(const Json& state, const char* section, const char* key, const std::string& fallback);

}  // namespace sim
