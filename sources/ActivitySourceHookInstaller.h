#pragma once
// Connects the built-in AI tools to Tovrel: the shared hook script and the per-source wrappers in
// ~/.tovrel/bin, the program's hook entries in each tool's own configuration (merged into a shared
// JSON file, or written as a hook file or plug-in of the program's own), their health and repair,
// and the launch-time purge of the retired agent hook.
//
// Guarantees:
//  - Every file is replaced whole and atomically: a tool reading its configuration at any moment
//    sees the old or the new file, never a part of one. A replaced file keeps its mode; a
//    configuration reached through a symbolic link is written at the link's target and the link
//    stays. Before each write of a configuration shared with a tool, the file as it was is copied to
//    "<file>.tovrel.bak" (with the file's own mode); the program's own files get no backup.
//  - The program recognises its own entries by `marker` in their command and touches no other
//    entry: the user's entries keep their values and order.
//  - A configuration that cannot be read, is not JSON, or is not in the tool's shape is reported
//    and left untouched. A removal that finds none of the program's entries writes nothing.
//
// Thread: main thread only; no state is kept between calls, every answer is read afresh from disk
// and from the preferences.
//
// Failure: operations that install, remove or write throw an exception whose what() is the text the
// user sees (InstallError, InvalidConfigError, platform::FileError). Queries never throw: anything
// unreadable means "not installed" / "not healthy". The repair and redeploy operations swallow
// errors; the next call tries again.
//
// The implementation is split by concern: ...Scripts.cpp (shared script and wrappers),
// ...Adapters.cpp (shared configurations), ...OwnFiles.cpp (own hook file and plug-in text),
// ...Legacy.cpp (the retired agent hook) and ActivitySourceHookInstaller.cpp (what is wanted,
// installed, healthy; install, repair, remove).

#include "platform/Json.h"
#include "sources/BundledSources.h"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ActivitySourceHookInstaller {

using platform::Json;

// Errors of installation whose text is shown to the user as is.
class InstallError : public std::runtime_error {
public:
    enum class Kind { sourceFailures, settingsNotObject, scriptSourceMissing };

    // One line per failed source ("<displayName>: <reason>"), joined with "\n".
    static InstallError sourceFailures(std::vector<std::string> lines);
    static InstallError settingsNotObject();
    static InstallError scriptSourceMissing();

    Kind kind() const { return kind_; }
    const std::vector<std::string>& failures() const { return failures_; }

private:
    InstallError(Kind kind, const std::string& text, std::vector<std::string> failures = {});
    Kind kind_;
    std::vector<std::string> failures_;
};

// A tool configuration whose text is not JSON, or whose hooks are not in the tool's own shape.
// The file is left as it was; what() names the file and the problem.
class InvalidConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class HookHealth { connected, needsRepair, off };

// Contained in every command the program writes into a tool's configuration.
inline constexpr std::string_view marker = "tovrel-source-hook";
// Contained in the commands of the retired agent hook.
inline constexpr std::string_view legacyAgentMarker = "tovrel-agent-hook.sh";
// The wrapper that silences a source: ignores its input and succeeds.
inline constexpr std::string_view noopWrapperText = "#!/bin/sh\nexit 0\n";

// ---- Shared hook script and wrappers ----------------------------------------------------------

std::string scriptDestURL();                    // ~/.tovrel/bin/tovrel-source-hook.sh
std::optional<std::string> bundledScriptURL();  // the application's resource, when present

// Installs a fresh copy of the application's hook script at scriptDestURL().
// Throws InstallError::scriptSourceMissing when the application has none (nothing is written).
void deployReusableHookScript();
// The awk programs the script runs, installed beside it under these names (from beside the
// application's copy).
const std::vector<std::string>& scriptPrograms();
// Copies `from` to `to` atomically (creating missing folders with mode 0700) and sets mode 0755,
// and the script's programs from beside `from` to beside `to` (mode 0644). Throws when one of them
// cannot be read (nothing is written then).
void deployScript(const std::string& from, const std::string& to);
// Whether the script and each of its programs are there.
bool scriptDeployed(const std::string& scriptDest);

std::string wrapperName(const std::string& slug);  // "tovrel-source-hook-<slug>.sh"
std::string wrapperURL(const BundledSource& row, const std::string& scriptDest);
std::string wrapperURL(const std::string& fileName, const std::string& scriptDest);
// The wrapper text after its "#!/bin/sh" line.
std::string wrapperContents(const BundledSource& row, const std::string& scriptDest);

std::string shellQuote(std::string_view text);
std::string shellAssignment(std::string_view name, std::string_view value);
std::string transcriptPrefix(const std::string& folder);  // home + folder, normalised, ending "/"

void deployWrapper(const BundledSource& row, const std::string& scriptDest);
void deployNoopWrapper(const std::string& fileName, const std::string& scriptDest);
// Silences the older wrapper name of "Claude", "Codex" or "Cursor" if that file exists.
void deployLegacyNoopWrapperIfNeeded(const BundledSource& row, const std::string& scriptDest);
bool wrapperHealthy(const BundledSource& row, const std::string& scriptDest);
// True when the file reads and its text (invalid UTF-8 replaced) equals `expected`.
bool fileMatches(const std::string& path, std::string_view expected);

// ---- Tool configuration adapters --------------------------------------------------------------

// The largest configuration read. A tool's configuration holds a few kilobytes; a file beyond this
// is no configuration, and reading and parsing it would stall the main thread for seconds.
inline constexpr size_t maxConfigBytes = size_t(4) << 20;
// A shared configuration as an object: {} when missing or empty. Throws platform::FileError when it
// exists but cannot be read, InvalidConfigError when it is larger than maxConfigBytes (unread) or is
// not JSON, and InstallError::settingsNotObject when its top level is not an object.
Json readSettings(const std::string& path);
// Backs up the current file, then writes `settings` pretty-printed with plain slashes.
void writeSettings(const Json& settings, const std::string& path);
// Writes a file of the program's own (no backup, no comparison).
void writeOwnedFile(const std::string& text, const std::string& path);

std::string hookCommandBase(const BundledSource& row, const std::string& scriptDest);
Json ourGroup(const std::string& command);
// True when the value is an array whose elements are all objects (an empty array is one).
bool isListOfObjects(const Json& value);
// True when the entry's "command" is a string containing `ownMarker`.
bool isOwnEntry(const Json& entry, std::string_view ownMarker = marker);
// Grouped removal: own inner entries go; a group left without entries goes.
Json removingOurHooks(const Json& groups, std::string_view ownMarker = marker);
Json removingOurFlatHooks(const Json& entries);
bool groupsContainOurHooks(const Json& groups);
// Number of inner entries over groups whose "hooks" is a list of objects.
size_t innerEntryCount(const Json& groups);

void mergeInstall(const BundledSource& row, bool grouped, const std::string& scriptDest,
                  const std::string& configFile);
// Removes the program's entries from a shared configuration; writes only when one was removed.
void mergeRemove(const BundledSource& row, bool grouped, const std::string& configFile);
bool mergeInstalled(const BundledSource& row, bool grouped, const std::string& scriptDest,
                    const std::string& configFile);

std::string ownFileContents(const BundledSource& row, const std::string& scriptDest);
std::string pluginContents(const BundledSource& row, const std::string& scriptDest);
std::string jsStringLiteral(std::string_view text);
bool sourceFileExists(const BundledSource& row);

// ---- Installation, health and repair ----------------------------------------------------------

std::string configURL(const BundledSource& row);  // home + configPath

bool wants(const BundledSource& row, bool onlyEnabled);
// The built-in row of that name (BundledSources::sourceNamed) when it is of kind reported.
const BundledSource* reportedSource(const std::string& name);
bool hasEnabledReportedSource();

bool isSourceInstalled(const BundledSource& row, const std::string& scriptDest,
                       const std::string& configFile);
bool isSourceHealthy(const BundledSource& row, const std::string& scriptDest,
                     const std::string& configFile);
void installSource(const BundledSource& row, const std::string& scriptDest, const std::string& configFile);
void uninstallSource(const BundledSource& row, const std::string& configFile);

bool isInstalled(bool onlyEnabled = false);
std::vector<std::string> missingHookDisplayNames(bool onlyEnabled = false);
std::vector<std::string> unhealthyDisplayNames(bool onlyEnabled = false);
bool isHookInstalled(const std::string& name);
bool isHookHealthy(const std::string& name);
HookHealth hookHealth(const std::string& name);
bool canManageHooks(const std::string& name);

// Installs every wanted source; failures are collected and thrown together as sourceFailures.
void install(bool onlyEnabled = false);
void installHooks(const std::string& name);
// Removes the program's entries from every built-in tool. A failing tool does not stop the others;
// the first error is thrown once all were tried. Wrappers and the shared script stay.
void uninstall();
void disableSource(const std::string& name, const std::string& folderSlug,
                   const std::string& scriptDest = scriptDestURL());
void cleanupHooks(const std::string& name);
// Reinstalls when something drifted; returns the display names that were missing before and are
// connected after it (a tool the install could not connect is not among them).
std::vector<std::string> repairIfNeeded();
void redeployScriptIfNeeded();

// Shorthands on explicit files (nothing in the program calls them).
void install(const std::string& scriptSource, const std::string& scriptDest, const std::string& settings);
void uninstall(const std::string& settings);
void installCodex(const std::string& scriptDest, const std::string& hooksFile);
void installCursor(const std::string& scriptDest, const std::string& hooksFile);
void uninstallCodex(const std::string& hooksFile);
void uninstallCursor(const std::string& hooksFile);

// ---- Retired agent hook -----------------------------------------------------------------------

// Removes the agent hook's entries from ~/.claude/settings.json and deletes its script,
// ~/.tovrel/active and ~/.tovrel/watch.json. Reports nothing.
void purgeLegacyAgentArtifactsIfNeeded();
// True when legacy entries were removed and the file rewritten. Throws what readSettings throws.
bool purgeLegacyAgentHooks(const std::string& settingsPath);

}  // namespace ActivitySourceHookInstaller
