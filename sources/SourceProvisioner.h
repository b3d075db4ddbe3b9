#pragma once
// Keeps ~/.tovrel/sources ready for use and in step with the program: the folder itself, the three
// help files, the removal of retired built-in folders and retired aliases, and the recipe of every
// built-in source the user has not deleted. Restores the built-in sources on request.
//
// Files the program owns here are rewritten only when their bytes differ, so an unchanged file
// keeps its modification time; every write is atomic. Folders created here get mode 0700; a folder
// that exists keeps its mode. The user's own sources are never touched.
//
// Thread: main thread. Failure: nothing throws or reports; each step is best effort and the next
// run tries again.

#include "platform/Json.h"
#include "sources/BundledSource.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace SourceProvisioner {

// ~/.tovrel, from the current home folder at each call.
std::string tovrelFolderURL();
// ~/.tovrel/sources.
std::string sourcesFolderURL();

// Alias folder -> canonical folder of the reported sources that older versions set up twice.
const std::map<std::string, std::string>& retiredReportedAliases();

// Creates the folder, writes the help files, removes retired folders and aliases, writes the
// built-in recipes. Returns tovrelFolderURL() even when nothing could be created.
std::string ensureProvisioned();
// Forgets that built-in sources were deleted or trusted and writes every built-in recipe again.
void restoreBundledDefaults();

struct HelpFile {
    const char* name;
    const char* text;  // UTF-8, no final line break
};
const std::vector<HelpFile>& helpFiles();

// The recipe of a built-in row; nullopt for an observed row without a recipe.
std::optional<platform::Json> bundledRecipe(const BundledSource& row);
// The recipe's bytes as stored: pretty-printed, sorted keys, "/" escaped.
std::optional<std::string> bundledRecipeText(const BundledSource& row);

// The steps of ensureProvisioned(), each also callable on its own.
void writeSourceHelpFiles();
void writeTextFileIfChanged(const std::string& name, const std::string& contents);
void removeRetiredBundledDefaults();
void removeRetiredSource(const std::string& folderSlug, const std::string& sourceName, const std::string& type,
                         const std::optional<std::string>& path);
void removeRetiredReportedAliases();
void removeReportedAlias(const std::string& folderSlug, const std::string& canonicalSlug,
                         const std::string& sourceName);
void writeBundledSourceFiles();
void writeBundledSourceFile(const BundledSource& row);

}  // namespace SourceProvisioner
