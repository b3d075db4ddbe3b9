#include "sources/SourceCatalog.h"

#include "platform/Files.h"
#include "platform/Text.h"
#include "sources/RegularFile.h"

namespace SourceCatalog {

namespace Files = platform::Files;

std::string defaultDirectory() { return Files::join(Files::join(Files::homeDirectory(), ".tovrel"), "sources"); }

std::vector<SourceRecord> records(const std::string& dir) {
    std::vector<SourceRecord> out;
    for (const auto& name : Files::list(dir, /*includeHidden=*/false))
        if (auto rec = record(Files::join(dir, name))) out.push_back(std::move(*rec));
    return out;
}

std::vector<SourceRecord> records() { return records(defaultDirectory()); }

namespace {

bool isLink(const std::string& path) {
    auto attrs = Files::attributesNoFollow(path);
    return attrs && attrs->type == platform::FileType::Symlink;
}

}  // namespace

bool isOwnSourceFolder(const std::string& sourceDir) {
    return !isLink(sourceDir) && !isLink(Files::join(sourceDir, "active"));
}

std::optional<SourceRecord> record(const std::string& sourceDir) {
    if (isLink(sourceDir)) return std::nullopt;
    auto file = RegularFile::open(Files::join(sourceDir, recipeFileName));
    if (!file) return std::nullopt;
    auto bytes = file->readAll();
    if (!bytes) return std::nullopt;
    auto json = platform::parseJson(*bytes);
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

bool isReported(const std::string& method, const std::string& type) {
    return method == "reported" || type == "reported";
}

}  // namespace SourceCatalog

bool SourceRecord::isReported() const { return SourceCatalog::isReported(method, type); }
