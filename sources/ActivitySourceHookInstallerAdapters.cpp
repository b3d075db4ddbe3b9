// The program's hook entries in configuration files that a tool shares with its user: reading,
// writing with one backup, merging in, recognising and taking out again. The user's own entries
// are carried through untouched; the program's are recognised by the marker in their command.

#include "sources/ActivitySourceHookInstaller.h"

#include "platform/Files.h"
#include "platform/RegularFile.h"
#include "sources/FileRead.h"
#include "sources/SourceCatalog.h"

using platform::RegularFile;

namespace ActivitySourceHookInstaller {

namespace {

constexpr platform::JsonStyle kToolFileStyle{.pretty = true, .escapeSlashes = false};
constexpr const char* kBackupSuffix = ".tovrel.bak";

// The reader's own message, without its internal error-number prefix.
std::string readerMessage(const std::string& text) {
    try {
        const Json parsed = Json::parse(text);
        (void)parsed;
    } catch (const Json::exception& e) {
        std::string what = e.what();
        auto pos = what.find("] ");
        return pos == std::string::npos ? what : what.substr(pos + 2);
    }
    return "it could not be parsed";
}

InvalidConfigError notJson(const std::string& path, const std::string& why) {
    return InvalidConfigError("Hook config " + path + " is not valid JSON (" + why +
                              "); refusing to modify it.");
}

InvalidConfigError tooLarge(const std::string& path) {
    return InvalidConfigError("Hook config " + path + " is larger than " + std::to_string(maxConfigBytes >> 20) +
                              " MB, too large to be a configuration; refusing to modify it.");
}

InvalidConfigError notToolShape(const std::string& path, const std::string& what) {
    return InvalidConfigError("Hook config " + path + ": " + what + "; refusing to modify it.");
}

// The backup holds the file exactly as it was, with its mode from the first moment, so a private
// file's copy is private too. The new backup replaces the old one in one step: there is never a
// moment without one. A link at the backup path is replaced, never written through. Best effort:
// a failed backup does not stop the write that follows.
void backUp(const std::string& path) {
    auto file = RegularFile::open(path, /*followLink=*/true);
    if (!file) return;
    auto bytes = file->readAll();
    if (!bytes) return;
    try {
        platform::Files::replaceAtomically(path + kBackupSuffix, *bytes, file->mode());
    } catch (const std::exception&) {
    }
}

const Json* member(const Json& object, const std::string& key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool listHoldsCommand(const Json& entries, const std::string& command) {
    for (const auto& entry : entries) {
        const Json* c = member(entry, "command");
        if (c && c->is_string() && c->get_ref<const std::string&>() == command) return true;
    }
    return false;
}

bool groupsHoldCommand(const Json& groups, const std::string& command) {
    for (const auto& group : groups) {
        const Json* inner = member(group, "hooks");
        if (inner && isListOfObjects(*inner) && listHoldsCommand(*inner, command)) return true;
    }
    return false;
}

}  // namespace

Json readSettings(const std::string& path) {
    // Nothing there, or a link that leads nowhere yet (a dotfiles link whose target was never
    // made): no configuration. A write then lands at the link's target.
    if (!platform::Files::attributes(path)) return Json::object();
    auto read = FileRead::readFileOrThrow(path, maxConfigBytes);
    if (!read) throw tooLarge(path);
    const std::string& bytes = *read;
    if (bytes.empty()) return Json::object();
    // The user's numbers come back as they were written: an integer beyond 64 bits stays exact.
    auto parsed = platform::parseJsonKeepingNumbers(bytes);
    if (!parsed) throw notJson(path, readerMessage(bytes));
    if (parsed->is_array()) throw InstallError::settingsNotObject();
    // A bare string or number is not a document the tools write.
    if (!parsed->is_object()) throw notJson(path, "the text does not start with an object or array");
    return std::move(*parsed);
}

void writeSettings(const Json& settings, const std::string& path) {
    platform::Files::createDirectories(platform::Files::dirName(path));
    if (platform::Files::attributes(path)) backUp(path);  // a link to nothing has nothing to back up
    std::string text;
    try {
        text = platform::writeJson(settings, kToolFileStyle);
    } catch (const std::exception& e) {
        throw std::runtime_error("Could not write " + path + ": " + e.what());
    }
    platform::Files::writeAtomically(path, text);
}

void writeOwnedFile(const std::string& text, const std::string& path) {
    platform::Files::createDirectories(platform::Files::dirName(path));
    // Already what it should be: an install that changes nothing writes nothing.
    if (auto file = RegularFile::open(path); file && static_cast<size_t>(file->size()) == text.size()) {
        if (auto bytes = file->readAll(); bytes && *bytes == text) return;
    }
    // The file is ours alone: a link put at its path is replaced, never written through, so a
    // user's file behind it is left alone and removal takes our file, not just the link.
    platform::Files::writeAtomically(path, text, 0644, /*followLink=*/false);
}

std::string hookCommandBase(const BundledSource& row, const std::string& scriptDest) {
    return shellQuote(wrapperURL(row, scriptDest));
}

Json ourGroup(const std::string& command) {
    return Json{{"matcher", ""}, {"hooks", Json::array({Json{{"type", "command"}, {"command", command}}})}};
}

bool isListOfObjects(const Json& value) {
    if (!value.is_array()) return false;
    for (const auto& element : value)
        if (!element.is_object()) return false;
    return true;
}

bool isOwnEntry(const Json& entry, std::string_view ownMarker) {
    if (!entry.is_object()) return false;
    const Json* c = member(entry, "command");
    return c && c->is_string() && c->get_ref<const std::string&>().find(ownMarker) != std::string::npos;
}

Json removingOurHooks(const Json& groups, std::string_view ownMarker) {
    Json kept = Json::array();
    for (const auto& group : groups) {
        const Json* inner = group.is_object() ? member(group, "hooks") : nullptr;
        if (!inner || !isListOfObjects(*inner)) {
            kept.push_back(group);
            continue;
        }
        Json remaining = Json::array();
        for (const auto& entry : *inner)
            if (!isOwnEntry(entry, ownMarker)) remaining.push_back(entry);
        // A group left empty (or empty to begin with) would make the tool run nothing; drop it.
        if (remaining.empty()) continue;
        Json copy = group;
        copy["hooks"] = std::move(remaining);
        kept.push_back(std::move(copy));
    }
    return kept;
}

Json removingOurFlatHooks(const Json& entries) {
    Json kept = Json::array();
    for (const auto& entry : entries)
        if (!isOwnEntry(entry)) kept.push_back(entry);
    return kept;
}

bool groupsContainOurHooks(const Json& groups) {
    for (const auto& group : groups) {
        const Json* inner = group.is_object() ? member(group, "hooks") : nullptr;
        if (!inner || !isListOfObjects(*inner)) continue;
        for (const auto& entry : *inner)
            if (isOwnEntry(entry)) return true;
    }
    return false;
}

size_t innerEntryCount(const Json& groups) {
    size_t n = 0;
    for (const auto& group : groups) {
        const Json* inner = group.is_object() ? member(group, "hooks") : nullptr;
        if (inner && isListOfObjects(*inner)) n += inner->size();
    }
    return n;
}

void mergeInstall(const BundledSource& row, bool grouped, const std::string& scriptDest,
                  const std::string& configFile) {
    const Json original = readSettings(configFile);
    Json settings = original;
    if (!grouped && !settings.contains("version")) settings["version"] = 1;

    Json hooks = Json::object();
    if (const Json* h = member(settings, "hooks")) {
        // Not the tool's own format: rather than guess what the user meant, leave the file alone.
        if (!h->is_object()) throw notToolShape(configFile, "\"hooks\" is not a JSON object");
        hooks = *h;
    }
    for (const auto& ev : row.events) {
        const Json* value = member(hooks, ev.event);
        if (value && !isListOfObjects(*value))
            throw notToolShape(configFile, "the hooks of \"" + ev.event + "\" are not a list of objects");
    }

    const std::string base = hookCommandBase(row, scriptDest);
    for (const auto& retired : row.retiredEvents) {
        const Json* value = member(hooks, retired);
        if (!value || !isListOfObjects(*value)) continue;
        Json rest = removingOurHooks(*value);
        if (rest.empty()) hooks.erase(retired);
        else hooks[retired] = std::move(rest);
    }
    for (const auto& ev : row.events) {
        const Json* value = member(hooks, ev.event);
        Json list = value ? *value : Json::array();
        list = grouped ? removingOurHooks(list) : removingOurFlatHooks(list);
        const std::string command = base + " " + ev.state;
        if (grouped) list.push_back(ourGroup(command));
        else list.push_back(Json{{"command", command}});
        hooks[ev.event] = std::move(list);
    }
    settings["hooks"] = std::move(hooks);
    // Already installed: writing again would only replace the backup of the user's own file with
    // our output, at every repair.
    if (settings == original) return;
    writeSettings(settings, configFile);
}

void mergeRemove(const BundledSource& row, bool grouped, const std::string& configFile) {
    Json settings = readSettings(configFile);
    const Json* h = member(settings, "hooks");
    if (!h || !h->is_object()) return;
    Json hooks = *h;

    std::vector<std::string> names;
    for (const auto& ev : row.events) names.push_back(ev.event);
    names.insert(names.end(), row.retiredEvents.begin(), row.retiredEvents.end());

    size_t removed = 0;
    for (const auto& name : names) {
        const Json* value = member(hooks, name);
        if (!value || !isListOfObjects(*value)) continue;
        Json rest;
        if (grouped) {
            rest = removingOurHooks(*value);
            removed += innerEntryCount(*value) - innerEntryCount(rest);
        } else {
            rest = removingOurFlatHooks(*value);
            removed += value->size() - rest.size();
        }
        if (rest.empty()) hooks.erase(name);
        else hooks[name] = std::move(rest);
    }
    // Nothing of ours was there: leave the user's file and the backup of their original alone.
    if (removed == 0) return;
    if (hooks.empty()) settings.erase("hooks");
    else settings["hooks"] = std::move(hooks);
    writeSettings(settings, configFile);
}

bool mergeInstalled(const BundledSource& row, bool grouped, const std::string& scriptDest,
                    const std::string& configFile) {
    Json settings;
    try {
        settings = readSettings(configFile);
    } catch (const std::exception&) {
        return false;
    }
    const Json* hooks = member(settings, "hooks");
    if (!hooks || !hooks->is_object()) return false;
    const std::string base = hookCommandBase(row, scriptDest);
    for (const auto& ev : row.events) {
        const Json* value = member(*hooks, ev.event);
        if (!value || !isListOfObjects(*value)) return false;
        const std::string command = base + " " + ev.state;
        if (!(grouped ? groupsHoldCommand(*value, command) : listHoldsCommand(*value, command))) return false;
    }
    if (grouped) {
        for (const auto& retired : row.retiredEvents) {
            const Json* value = member(*hooks, retired);
            if (value && isListOfObjects(*value) && groupsContainOurHooks(*value)) return false;
        }
    }
    return true;
}

bool sourceFileExists(const BundledSource& row) {
    // Through a linked source folder the hook script writes nothing, so a recipe seen there was
    // not written by it.
    const std::string folder = platform::Files::join(SourceCatalog::defaultDirectory(), row.slug);
    return SourceCatalog::isOwnSourceFolder(folder) &&
           platform::Files::exists(platform::Files::join(folder, SourceCatalog::recipeFileName));
}

}  // namespace ActivitySourceHookInstaller
