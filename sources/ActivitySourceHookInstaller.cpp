// Which built-in AI tools are wanted, whether each is installed and healthy, and the flows that
// install, repair and remove their hooks or silence a deleted source.

#include "sources/ActivitySourceHookInstaller.h"

#include "engine/Settings.h"
#include "platform/Files.h"
#include "sources/SourceCatalog.h"

#include <algorithm>
#include <exception>

namespace ActivitySourceHookInstaller {

namespace {

std::vector<const BundledSource*> wantedRows(bool onlyEnabled) {
    std::vector<const BundledSource*> rows;
    for (const auto& row : BundledSources::reported())
        if (wants(row, onlyEnabled)) rows.push_back(&row);
    return rows;
}

const BundledSource& rowForKey(const char* key) {
    // The table always holds these rows; a missing one is a fault of the table, not of the user.
    const BundledSource* row = BundledSources::sourceForKey(key);
    if (!row) throw std::logic_error(std::string("no built-in source ") + key);
    return *row;
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        if (!text.empty()) text += "\n";
        text += line;
    }
    return text;
}

}  // namespace

InstallError::InstallError(Kind kind, const std::string& text, std::vector<std::string> failures)
    : std::runtime_error(text), kind_(kind), failures_(std::move(failures)) {}

InstallError InstallError::sourceFailures(std::vector<std::string> lines) {
    std::string text = joinLines(lines);
    return InstallError(Kind::sourceFailures, text, std::move(lines));
}

InstallError InstallError::settingsNotObject() {
    return InstallError(Kind::settingsNotObject,
                        "Hook config exists but is not a JSON object; refusing to modify it.");
}

InstallError InstallError::scriptSourceMissing() {
    return InstallError(Kind::scriptSourceMissing, "Could not locate the bundled tovrel-source-hook.sh to install.");
}

std::string configURL(const BundledSource& row) {
    std::string home = platform::Files::homeDirectory();
    return row.configPath ? home + "/" + *row.configPath : home;
}

bool wants(const BundledSource& row, bool onlyEnabled) {
    // A deleted built-in source comes back once its recipe reappears (the hook script or the user
    // wrote it again).
    if (Settings::isSourceDeleted(row.key) && !sourceFileExists(row)) return false;
    return !onlyEnabled || Settings::isSourceEnabled(row.key);
}

const BundledSource* reportedSource(const std::string& name) {
    const BundledSource* row = BundledSources::sourceNamed(name);
    return row && row->kind == BundledSourceKind::reported ? row : nullptr;
}

bool hasEnabledReportedSource() {
    for (const auto& record : SourceCatalog::records())
        if (record.method == "reported" && Settings::isSourceEnabled(record.name)) return true;
    return false;
}

bool isSourceInstalled(const BundledSource& row, const std::string& scriptDest, const std::string& configFile) {
    if (!row.adapter) return false;
    switch (*row.adapter) {
    case HookAdapter::mergeGrouped: return mergeInstalled(row, true, scriptDest, configFile);
    case HookAdapter::mergeFlat: return mergeInstalled(row, false, scriptDest, configFile);
    case HookAdapter::ownFile: return fileMatches(configFile, ownFileContents(row, scriptDest));
    case HookAdapter::ownPlugin: return fileMatches(configFile, pluginContents(row, scriptDest));
    }
    return false;
}

bool isSourceHealthy(const BundledSource& row, const std::string& scriptDest, const std::string& configFile) {
    return isSourceInstalled(row, scriptDest, configFile) && wrapperHealthy(row, scriptDest);
}

void installSource(const BundledSource& row, const std::string& scriptDest, const std::string& configFile) {
    // The wrapper first: entries that point at a missing wrapper would make the tool fail its hooks.
    deployWrapper(row, scriptDest);
    if (!row.adapter) return;
    switch (*row.adapter) {
    case HookAdapter::mergeGrouped: mergeInstall(row, true, scriptDest, configFile); break;
    case HookAdapter::mergeFlat: mergeInstall(row, false, scriptDest, configFile); break;
    case HookAdapter::ownFile: writeOwnedFile(ownFileContents(row, scriptDest), configFile); break;
    case HookAdapter::ownPlugin: writeOwnedFile(pluginContents(row, scriptDest), configFile); break;
    }
}

void uninstallSource(const BundledSource& row, const std::string& configFile) {
    if (!row.adapter) return;
    switch (*row.adapter) {
    case HookAdapter::mergeGrouped: mergeRemove(row, true, configFile); break;
    case HookAdapter::mergeFlat: mergeRemove(row, false, configFile); break;
    case HookAdapter::ownFile:
    case HookAdapter::ownPlugin:
        // The file is the program's alone; one that cannot be deleted is harmless and a missing
        // one is what removal wants.
        platform::Files::removeItemQuietly(configFile);
        break;
    }
}

namespace {

// The display names of the wanted rows that fail `check`, in table order.
std::vector<std::string> wantedNamesFailing(bool onlyEnabled,
                                            bool (*check)(const BundledSource&, const std::string&, const std::string&)) {
    const std::string dest = scriptDestURL();
    std::vector<std::string> names;
    for (const BundledSource* row : wantedRows(onlyEnabled))
        if (!check(*row, dest, configURL(*row))) names.push_back(row->displayName);
    return names;
}

}  // namespace

bool isInstalled(bool onlyEnabled) { return missingHookDisplayNames(onlyEnabled).empty(); }

std::vector<std::string> missingHookDisplayNames(bool onlyEnabled) {
    return wantedNamesFailing(onlyEnabled, &isSourceInstalled);
}

std::vector<std::string> unhealthyDisplayNames(bool onlyEnabled) {
    return wantedNamesFailing(onlyEnabled, &isSourceHealthy);
}

bool isHookInstalled(const std::string& name) {
    const BundledSource* row = reportedSource(name);
    return row && isSourceInstalled(*row, scriptDestURL(), configURL(*row));
}

bool isHookHealthy(const std::string& name) {
    const BundledSource* row = reportedSource(name);
    return row && isSourceHealthy(*row, scriptDestURL(), configURL(*row));
}

HookHealth hookHealth(const std::string& name) {
    if (!Settings::autoSourceEnabled()) return HookHealth::off;
    const BundledSource* row = reportedSource(name);
    if (!row) return HookHealth::off;
    return isSourceHealthy(*row, scriptDestURL(), configURL(*row)) ? HookHealth::connected
                                                                   : HookHealth::needsRepair;
}

bool canManageHooks(const std::string& name) { return reportedSource(name) != nullptr; }

void install(bool onlyEnabled) {
    auto script = bundledScriptURL();
    if (!script) throw InstallError::scriptSourceMissing();
    const auto wanted = wantedRows(onlyEnabled);
    if (wanted.empty()) return;
    const std::string dest = scriptDestURL();
    deployScript(*script, dest);
    std::vector<std::string> failures;
    for (const BundledSource* row : wanted) {
        try {
            installSource(*row, dest, configURL(*row));
        } catch (const std::exception& e) {
            // One tool's broken file must not keep the others from connecting.
            failures.push_back(row->displayName + ": " + e.what());
        }
    }
    if (!failures.empty()) throw InstallError::sourceFailures(std::move(failures));
}

void installHooks(const std::string& name) {
    const BundledSource* row = reportedSource(name);
    if (!row) return;
    auto script = bundledScriptURL();
    if (!script) throw InstallError::scriptSourceMissing();
    const std::string dest = scriptDestURL();
    deployScript(*script, dest);
    installSource(*row, dest, configURL(*row));
}

void uninstall() {
    // Turning Auto off must take the program out of every tool it can reach: a broken file of one
    // tool is reported, but only after the others were cleaned.
    std::exception_ptr first;
    for (const auto& row : BundledSources::reported()) {
        try {
            uninstallSource(row, configURL(row));
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

void disableSource(const std::string& name, const std::string& folderSlug, const std::string& scriptDest) {
    if (const BundledSource* row = reportedSource(name)) {
        deployNoopWrapper(wrapperName(row->slug), scriptDest);
        deployLegacyNoopWrapperIfNeeded(*row, scriptDest);
        return;
    }
    // The slug names a folder in ~/.tovrel/sources; anything that could lead out of the script
    // folder is no folder name.
    if (folderSlug.empty() || folderSlug.find('/') != std::string::npos || folderSlug.find('\0') != std::string::npos)
        throw std::invalid_argument("Not a source folder name: \"" + folderSlug + "\".");
    deployNoopWrapper(wrapperName(folderSlug), scriptDest);
}

void cleanupHooks(const std::string& name) {
    const BundledSource* row = reportedSource(name);
    if (!row) return;
    disableSource(row->key, row->slug, scriptDestURL());
    uninstallSource(*row, configURL(*row));
}

std::vector<std::string> repairIfNeeded() {
    if (!Settings::autoSourceEnabled()) return {};
    const auto wanted = wantedRows(true);
    if (wanted.empty()) return {};
    // Without the user's consent, repair only keeps up what is fully installed already.
    if (!Settings::reportedHookConnectionAllowed() && !isInstalled(true)) return {};

    const std::string dest = scriptDestURL();
    // A link to nowhere is no script either: every wrapper would exec nothing; without its programs
    // the script reports nothing.
    const bool scriptMissing = !scriptDeployed(dest);
    bool staleWrapper = false;
    for (const BundledSource* row : wanted)
        if (!wrapperHealthy(*row, dest)) staleWrapper = true;
    std::vector<std::string> missing = missingHookDisplayNames(true);
    if (missing.empty() && !scriptMissing && !staleWrapper) return {};
    try {
        install(true);
    } catch (const std::exception&) {
        // The next repair tries again.
    }
    // The caller announces what it gets as reconnected, so only the tools that were missing and are
    // connected now: a tool whose configuration still refuses our entries (or a script that could
    // not be copied) was not reconnected, and saying so at every launch would be false.
    const std::vector<std::string> broken = unhealthyDisplayNames(true);
    std::erase_if(missing, [&](const std::string& name) { return std::find(broken.begin(), broken.end(), name) != broken.end(); });
    return missing;
}

void redeployScriptIfNeeded() {
    if (!Settings::autoSourceEnabled()) return;
    auto script = bundledScriptURL();
    if (!script) return;
    if (!Settings::reportedHookConnectionAllowed() && !isInstalled(true) && !hasEnabledReportedSource()) return;
    const std::string dest = scriptDestURL();
    try {
        deployScript(*script, dest);
    } catch (const std::exception&) {
    }
    for (const auto& row : BundledSources::reported()) {
        if (!wants(row, true)) continue;
        try {
            deployWrapper(row, dest);
        } catch (const std::exception&) {
            // Best effort per row; the repair notices a wrapper that is still stale.
        }
    }
}

void install(const std::string& scriptSource, const std::string& scriptDest, const std::string& settings) {
    deployScript(scriptSource, scriptDest);
    installSource(rowForKey("Claude"), scriptDest, settings);
}

void uninstall(const std::string& settings) { uninstallSource(rowForKey("Claude"), settings); }

void installCodex(const std::string& scriptDest, const std::string& hooksFile) {
    installSource(rowForKey("Codex"), scriptDest, hooksFile);
}

void installCursor(const std::string& scriptDest, const std::string& hooksFile) {
    installSource(rowForKey("Cursor"), scriptDest, hooksFile);
}

void uninstallCodex(const std::string& hooksFile) { uninstallSource(rowForKey("Codex"), hooksFile); }
void uninstallCursor(const std::string& hooksFile) { uninstallSource(rowForKey("Cursor"), hooksFile); }

}  // namespace ActivitySourceHookInstaller
