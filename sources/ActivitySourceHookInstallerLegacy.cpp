// The retired agent hook: one script referred to from the Claude configuration, plus two items at
// the top of ~/.tovrel. Taken away at every launch; a second run finds nothing to do.

#include "sources/ActivitySourceHookInstaller.h"

#include "platform/Files.h"

namespace ActivitySourceHookInstaller {

bool purgeLegacyAgentHooks(const std::string& settingsPath) {
    Json settings = readSettings(settingsPath);
    auto it = settings.find("hooks");
    if (it == settings.end() || !it->is_object()) return false;
    Json hooks = *it;

    bool changed = false;
    // Every event, not only the ones the program installs: the agent hook used others.
    for (const auto& [event, value] : it->items()) {
        if (!isListOfObjects(value)) continue;
        Json rest = removingOurHooks(value, legacyAgentMarker);
        // Only a removed entry counts; dropping an already empty group alone is no reason to
        // rewrite the user's file.
        if (innerEntryCount(rest) != innerEntryCount(value)) changed = true;
        if (rest.empty()) hooks.erase(event);
        else hooks[event] = std::move(rest);
    }
    if (!changed) return false;
    if (hooks.empty()) settings.erase("hooks");
    else settings["hooks"] = std::move(hooks);
    writeSettings(settings, settingsPath);
    return true;
}

void purgeLegacyAgentArtifactsIfNeeded() {
    const std::string home = platform::Files::homeDirectory();
    try {
        purgeLegacyAgentHooks(home + "/.claude/settings.json");
    } catch (const std::exception&) {
        // A configuration that is missing, unreadable or not JSON is the user's; leave it alone.
    }
    for (const char* item : {"/.tovrel/bin/tovrel-agent-hook.sh", "/.tovrel/active", "/.tovrel/watch.json"}) {
        platform::Files::removeItemQuietly(home + item);  // tried again at the next launch
    }
}

}  // namespace ActivitySourceHookInstaller
