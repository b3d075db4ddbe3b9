#pragma once
// One row of the built-in source table and the value types it is made of. Plain data: no input or
// output, no state. Safe to copy and read on any thread.

#include <optional>
#include <string>
#include <utility>
#include <vector>

enum class BundledSourceKind {
    reported,  // the tool reports its turns through the shared hook script
    observed,  // the system probes the source from outside
};

// How the hooks of a reported source are written into its tool's configuration.
enum class HookAdapter {
    mergeGrouped,  // merged into a shared configuration file, grouped shape
    mergeFlat,     // merged into a shared configuration file, flat shape
    ownFile,       // a hook file of our own in the tool's folders
    ownPlugin,     // a plug-in module of our own
};

// How an observed source is probed.
struct ObservedRecipe {
    std::string type;                          // "process", "logPattern", "file" or "socket"
    std::optional<std::string> path = {};      // may hold "*" per component; leading "~" is home
    std::optional<std::string> match = {};     // text a process's command line must contain
    std::optional<std::string> activePattern = {};  // work markers, alternatives split by "|"
    std::optional<std::string> idlePattern = {};    // idle markers, same form
    double minCpu = 0;                         // percent of one processor
    double freshSecs = 45;                     // seconds
};

// One tool event and the state word its hook passes on ("turn-start", "tool-begin", "tool-end",
// "active", "waiting", "stop").
struct HookEvent {
    std::string event;
    std::string state;
};

struct BundledSource {
    std::string key;          // identity: recipe "name", trusted/deleted set entry, TOVREL_SOURCE_KEY
    std::string slug;         // folder under ~/.tovrel/sources and suffix of the wrapper's name
    std::string displayName;  // what the user sees
    BundledSourceKind kind;
    std::optional<HookAdapter> adapter = {};       // reported rows
    std::optional<std::string> configPath = {};    // reported rows, relative to the home folder
    std::vector<HookEvent> events = {};            // reported rows, in the order entries are written
    std::vector<std::string> retiredEvents = {};   // entries earlier versions installed; only removed
    std::vector<std::string> transcriptFolders = {};  // reported rows, relative to the home folder
    std::optional<ObservedRecipe> recipe = {};     // observed rows
    // Reported rows: every file the tool itself reads its hooks and status line from, as it reads
    // them: "~/..." in the home folder, a relative path in the session's project, an absolute one
    // the machine's own (settings an administrator manages); a path ending in "/" stands for every
    // JSON file of that folder.
    std::vector<std::string> settingsFiles = {};
    // Reported rows: the events at which the tool runs its hooks at the turn's end and waits for them
    // (a hook there may send it back to work), and how it reads a hook's time-out: the key, its unit
    // in seconds, and what it allows a hook that names none.
    std::vector<std::string> turnEndEvents = {};
    std::string hookTimeoutKey = "timeout";
    double hookTimeoutUnitSecs = 1;
    double hookTimeoutDefaultSecs = 60;
};
