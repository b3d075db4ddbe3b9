#include "sources/SourceProvisioner.h"

#include "engine/Settings.h"
#include "platform/Files.h"
#include "platform/RegularFile.h"
#include "sources/BundledSources.h"
#include "sources/SourceCatalog.h"

#include <cmath>

using platform::RegularFile;

namespace SourceProvisioner {

namespace Files = platform::Files;
using platform::Json;

namespace {

constexpr mode_t kFolderMode = 0700;

// Folders of built-in defaults that the program no longer provides, removed only while their
// recipe still says exactly what the program once wrote ("no path" means the path is not
// compared). Tried in this order.
struct RetiredDefault {
    const char* folder;
    const char* name;
    const char* type;
    std::optional<std::string> path;
};

const std::vector<RetiredDefault>& retiredDefaults() {
    static const std::vector<RetiredDefault> rows = {
        {"codex-desktop-app", "Codex Desktop App", "file", "~/.codex/sessions/*/*/*/*.jsonl"},
        {"cli-file-source", "Gemini", "file", "~/.gemini/tmp/*"},
        {"gemini-cli", "Gemini", "file", "~/.gemini/tmp/*"},
        {"app-workflow-source", "Cursor", "file",
         "~/Library/Application Support/Cursor/User/globalStorage/state.vscdb"},
        {"model-server-source", "Ollama", "socket", std::nullopt},
        {"ollama", "Ollama", "socket", std::nullopt},
        {"model-server-log-source", "LM Studio", "logPattern", "~/.lmstudio/server-logs/*/*.log"},
    };
    return rows;
}

void createFolder(const std::string& path) {
    try {
        Files::createDirectories(path, kFolderMode);
    } catch (const std::exception&) {
        // Best effort: the writes into it fail quietly too, and the next run tries again.
    }
}

// A whole-valued number is stored as an integer, so the file reads 8 and not 8.0.
Json recipeNumber(double value) {
    if (std::floor(value) == value && std::fabs(value) < 9.0e15) return Json(static_cast<long long>(value));
    return Json(value);
}

// Writes the bytes unless the file already holds exactly them, so its modification time stays.
// The file is ours alone: it is read as a regular file only, never through a link and never
// blocking (a FIFO put at its name cannot hang the main thread), and a link at its name is
// replaced, not written through.
void writeIfChanged(const std::string& path, const std::string& bytes) {
    if (auto file = RegularFile::open(path)) {
        if (auto current = file->readAll(); current && *current == bytes) return;
    }
    try {
        Files::writeAtomically(path, bytes, 0644, /*followLink=*/false);
    } catch (const std::exception&) {
    }
}

}  // namespace

std::string tovrelFolderURL() { return Files::join(Files::homeDirectory(), ".tovrel"); }

std::string sourcesFolderURL() { return SourceCatalog::defaultDirectory(); }

const std::map<std::string, std::string>& retiredReportedAliases() {
    static const std::map<std::string, std::string> aliases = {
        {"codex", "codex-cli"},
        {"cursor-agent", "cursor"},
    };
    return aliases;
}

std::string ensureProvisioned() {
    createFolder(sourcesFolderURL());
    writeSourceHelpFiles();
    // Retired folders go before the recipes are written, so a retired folder whose slug a current
    // source uses is made again at once with the current recipe.
    removeRetiredBundledDefaults();
    removeRetiredReportedAliases();
    writeBundledSourceFiles();
    return tovrelFolderURL();
}

void restoreBundledDefaults() {
    for (const auto& row : BundledSources::all()) {
        Settings::setSourceDeleted(row.key, false);
        Settings::setSource(row.key, false);
    }
    writeBundledSourceFiles();
}

void writeSourceHelpFiles() {
    for (const auto& file : helpFiles()) writeTextFileIfChanged(file.name, file.text);
}

void writeTextFileIfChanged(const std::string& name, const std::string& contents) {
    // Equal bytes mean equal text: a file that is missing, unreadable or not UTF-8 is written.
    writeIfChanged(Files::join(sourcesFolderURL(), name), contents);
}

void removeRetiredBundledDefaults() {
    for (const auto& row : retiredDefaults()) removeRetiredSource(row.folder, row.name, row.type, row.path);
}

void removeRetiredSource(const std::string& folderSlug, const std::string& sourceName, const std::string& type,
                         const std::optional<std::string>& path) {
    const std::string folder = Files::join(sourcesFolderURL(), folderSlug);
    auto record = SourceCatalog::record(folder);
    if (!record || record->name != sourceName || record->type != type) return;
    if (path) {
        auto it = record->raw.find("path");
        if (it == record->raw.end() || !it->is_string() || it->get<std::string>() != *path) return;
    }
    // Trust goes first: a folder that cannot be deleted stays, but untrusted, until the next run.
    Settings::setSource(sourceName, false);
    Files::removeItemQuietly(folder);
}

void removeRetiredReportedAliases() {
    removeReportedAlias("codex", "codex-cli", "Codex");
    removeReportedAlias("cursor-agent", "cursor", "Cursor");
}

void removeReportedAlias(const std::string& folderSlug, const std::string& canonicalSlug,
                         const std::string& sourceName) {
    if (!Files::exists(Files::join(sourcesFolderURL(), canonicalSlug))) return;
    const std::string folder = Files::join(sourcesFolderURL(), folderSlug);
    auto record = SourceCatalog::record(folder);
    if (!record || record->name != sourceName || record->type != "reported") return;
    Files::removeItemQuietly(folder);
}

void writeBundledSourceFiles() {
    for (const auto& row : BundledSources::all()) writeBundledSourceFile(row);
}

std::optional<Json> bundledRecipe(const BundledSource& row) {
    Json recipe = {
        {"schema", SourceCatalog::schemaIdentifier},
        {"name", row.key},
        {"displayName", row.displayName},
    };
    if (row.kind == BundledSourceKind::reported) {
        recipe["type"] = "reported";
        recipe["method"] = "reported";
        return recipe;
    }
    if (!row.recipe) return std::nullopt;
    const ObservedRecipe& r = *row.recipe;
    recipe["type"] = r.type;
    recipe["method"] = r.type;
    if (r.path) recipe["path"] = *r.path;
    if (r.match) recipe["match"] = *r.match;
    if (r.activePattern) recipe["activePattern"] = *r.activePattern;
    if (r.idlePattern) recipe["idlePattern"] = *r.idlePattern;
    // A value of 0 or less is the reader's default anyway and is left out.
    if (r.minCpu > 0) recipe["minCpu"] = recipeNumber(r.minCpu);
    if (r.freshSecs > 0) recipe["freshSecs"] = recipeNumber(r.freshSecs);
    return recipe;
}

std::optional<std::string> bundledRecipeText(const BundledSource& row) {
    auto recipe = bundledRecipe(row);
    if (!recipe) return std::nullopt;
    try {
        return platform::writeJson(*recipe, {.pretty = true, .escapeSlashes = true});
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void writeBundledSourceFile(const BundledSource& row) {
    // A deleted built-in source stays as the user left it: no folder is made, none is rewritten.
    if (Settings::isSourceDeleted(row.key)) return;
    const std::string folder = Files::join(sourcesFolderURL(), row.slug);
    // A linked source folder leads to a folder of the user's: nothing of ours goes there.
    if (!SourceCatalog::isOwnSourceFolder(folder)) return;
    createFolder(Files::join(folder, "active"));
    auto text = bundledRecipeText(row);
    if (!text) return;
    writeIfChanged(Files::join(folder, SourceCatalog::recipeFileName), *text);
}

}  // namespace SourceProvisioner
