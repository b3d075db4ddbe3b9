#include "sources/SourceCatalog.h"

#include "platform/Files.h"
#include "platform/RegularFile.h"
#include "platform/Text.h"
#include "sources/OpenFolder.h"

#include <unordered_map>

using platform::RegularFile;

namespace SourceCatalog {

namespace Files = platform::Files;
using platform::FileType;

namespace {

bool isLink(const std::string& path) {
    auto attrs = Files::attributesNoFollow(path);
    return attrs && attrs->type == FileType::Symlink;
}

std::optional<SourceRecord> parseRecipe(const std::string& bytes, const std::string& sourceDir) {
    auto json = platform::parseJson(bytes);
    if (!json || !json->is_object()) return std::nullopt;

    auto stringAt = [&](const char* key) -> std::optional<std::string> {
        auto it = json->find(key);
        if (it == json->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto name = stringAt("name");
    if (!name || platform::Text::trimWhitespace(*name).empty()) return std::nullopt;

    SourceRecord rec;
    rec.name = *name;
    rec.type = stringAt("type").value_or("");
    rec.displayName = stringAt("displayName");
    rec.method = stringAt("method").value_or(rec.type);
    rec.folderSlug = Files::baseName(sourceDir);
    rec.raw = std::move(*json);
    return rec;
}

// What the last read of each recipe gave (a record, or none for a file without a usable recipe),
// by the recipe's path. The status file and the menu ask for every source's recipe several times a
// second, and a recipe changes rarely. An entry stands only for the version of the file it was read
// from, and is kept only when that file had settled before the read began, so what a call answers
// is what reading the file afresh would give.
struct KnownRecipes {
    struct Known {
        FileVersion version;
        std::optional<SourceRecord> record;
    };
    // Paths from homes or folders no longer used are not worth tracking one by one: past this many
    // entries the cache starts again.
    static constexpr size_t maxEntries = 256;
    std::unordered_map<std::string, Known> byPath;
};

// One per thread: the monitor's queue and the main thread both read recipes, and neither waits for
// the other.
KnownRecipes& knownRecipes() {
    thread_local KnownRecipes known;
    return known;
}

// The recipe of `sourceDir`, no link itself, as its file's status (taken at or after `readStartNs`,
// without following a final link) shows it.
std::optional<SourceRecord> recordAt(const std::string& sourceDir, const std::optional<OpenFolder::Status>& status,
                                     long long readStartNs) {
    // Only a regular file can be a recipe; a link or a FIFO at its place is never opened. The
    // version is taken before the read: a file rewritten meanwhile has another one at the next call.
    if (!status || status->type != FileType::Regular) return std::nullopt;
    const std::string path = Files::join(sourceDir, recipeFileName);
    auto& known = knownRecipes();
    if (auto it = known.byPath.find(path); it != known.byPath.end() && it->second.version == status->version)
        return it->second.record;
    auto file = RegularFile::open(path);
    if (!file) return std::nullopt;
    auto bytes = file->readAll();
    if (!bytes) return std::nullopt;
    auto rec = parseRecipe(*bytes, sourceDir);
    if (status->version.settledBefore(readStartNs)) {
        if (known.byPath.size() >= KnownRecipes::maxEntries) known.byPath.clear();
        known.byPath.insert_or_assign(path, KnownRecipes::Known{status->version, rec});
    }
    return rec;
}

}  // namespace

std::string defaultDirectory() { return Files::join(Files::join(Files::homeDirectory(), ".tovrel"), "sources"); }

std::vector<SourceRecord> records(const std::string& dir) {
    std::vector<SourceRecord> out;
    auto folder = OpenFolder::openToList(dir, /*refuseLink=*/false);
    auto entries = folder ? folder->entries(/*includeHidden=*/false) : std::nullopt;
    if (!entries) return out;
    for (const auto& entry : *entries) {
        // Only a folder of its own holds a recipe: what the listing shows to be anything else (the
        // help files beside the sources, a link) is passed over without a look.
        if (folder->typeOf(entry) != FileType::Directory) continue;
        // The recipe is looked at relative to the folder listed, by the name of a folder in it.
        const long long readStartNs = FileVersion::wallNowNs();
        const auto status = folder->statAt(entry.name + "/" + recipeFileName);
        if (auto rec = recordAt(Files::join(dir, entry.name), status, readStartNs)) out.push_back(std::move(*rec));
    }
    return out;
}

std::vector<SourceRecord> records() { return records(defaultDirectory()); }

bool isOwnSourceFolder(const std::string& sourceDir) {
    return !isLink(sourceDir) && !isLink(Files::join(sourceDir, "active"));
}

std::optional<SourceRecord> record(const std::string& sourceDir) {
    if (isLink(sourceDir)) return std::nullopt;
    const long long readStartNs = FileVersion::wallNowNs();
    return recordAt(sourceDir, OpenFolder::statPath(Files::join(sourceDir, recipeFileName)), readStartNs);
}

bool isReported(const std::string& method, const std::string& type) {
    return method == "reported" || type == "reported";
}

}  // namespace SourceCatalog

bool SourceRecord::isReported() const { return SourceCatalog::isReported(method, type); }
