// Configured sources as the user sees them, the folder-name rule, loading the recipes that count,
// and the deletion of one configured source.

#include "sources/ExternalSourceWatcher.h"

#include "engine/Settings.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "sources/ActivitySourceHookInstaller.h"
#include "sources/BundledSources.h"
#include "sources/SourceCatalog.h"
#include "sources/SourceProvisioner.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace Files = platform::Files;
namespace Text = platform::Text;

namespace {

constexpr const char* refusalText = "Refusing to delete outside ~/.tovrel/sources.";

// Letters, marks and digits of any script: the platform's alphanumeric set.
bool isAlphanumeric(UChar32 c) {
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

std::vector<ExternalSourceWatcher::ConfiguredSourceInfo> uniqueConfiguredSources(
    std::vector<ExternalSourceWatcher::ConfiguredSourceInfo> infos) {
    std::set<std::string> seen;
    std::vector<ExternalSourceWatcher::ConfiguredSourceInfo> out;
    for (auto& info : infos) {
        if (seen.insert(info.key).second) out.push_back(std::move(info));
    }
    return out;
}

std::vector<ExternalSourceWatcher::ConfiguredSourceInfo> reportedSourceInfos() {
    std::vector<ExternalSourceWatcher::ConfiguredSourceInfo> out;
    for (const auto& s : ExternalSourceWatcher::reportedSources()) {
        out.push_back({s.name, ExternalSourceWatcher::publicDisplayName(s), "reported", "reported",
                       ExternalSourceWatcher::slug(s.name, s.displayName)});
    }
    return out;
}

std::vector<ExternalSourceWatcher::ConfiguredSourceInfo> bundledSourceInfos() {
    auto out = reportedSourceInfos();
    for (const auto& s : ExternalSourceWatcher::defaults()) {
        out.push_back({s.name, ExternalSourceWatcher::publicDisplayName(s), s.type, s.type,
                       ExternalSourceWatcher::slug(s.name, s.displayName)});
    }
    std::erase_if(out, [](const auto& info) { return Settings::isSourceDeleted(info.key); });
    return out;
}

// Refuses a folder that does not lie strictly inside the sources folder. The check is made on
// normalised paths, so "..", "." and repeated "/" cannot climb out, and no folder between the
// sources folder and the target may be a symbolic link: removing through one would delete what
// it points at. The target itself may be a link; the removal then takes the link only.
std::string containedTarget(const std::string& folderSlug) {
    const std::string root = Files::normalize(ExternalSourceWatcher::sourcesFolderURL());
    const std::string target = Files::normalize(Files::join(root, folderSlug));
    const std::string prefix = root.ends_with("/") ? root : root + "/";
    if (!target.starts_with(prefix) || target == root) {
        throw ExternalSourceWatcher::DeleteError(refusalText, 1);
    }
    for (std::string dir = Files::dirName(target); dir.size() > root.size(); dir = Files::dirName(dir)) {
        auto attrs = Files::attributesNoFollow(dir);
        if (attrs && attrs->type == platform::FileType::Symlink) {
            throw ExternalSourceWatcher::DeleteError(refusalText, 1);
        }
    }
    return target;
}

}  // namespace

bool ExternalSourceWatcher::ConfiguredSourceInfo::isReported() const {
    return SourceCatalog::isReported(method, type);
}

std::vector<SourceRecord> ExternalSourceWatcher::loadRecords() {
    auto records = SourceCatalog::records(sourcesFolderURL());
    std::erase_if(records, [](const SourceRecord& r) { return isRetiredAliasFolder(r.folderSlug); });
    return records;
}

bool ExternalSourceWatcher::isRetiredAliasFolder(const std::string& folderSlug) {
    const auto& aliases = SourceProvisioner::retiredReportedAliases();
    auto it = aliases.find(folderSlug);
    if (it == aliases.end()) return false;
    // While the replacement folder does not exist, the old folder's recipe stays in use.
    return Files::exists(Files::join(sourcesFolderURL(), it->second));
}

std::vector<ExternalSourceWatcher::ConfiguredSourceInfo> ExternalSourceWatcher::configuredSourceInfo() {
    std::vector<ConfiguredSourceInfo> infos;
    for (const auto& r : loadRecords()) {
        if (r.type.empty()) continue;
        infos.push_back({r.name, publicDisplayName(r.name, r.displayName), r.type, r.method, r.folderSlug});
    }
    infos = uniqueConfiguredSources(std::move(infos));
    if (infos.empty()) return bundledSourceInfos();
    return infos;
}

std::string ExternalSourceWatcher::publicDisplayName(const std::string& name,
                                                     const std::optional<std::string>& displayName) {
    if (const BundledSource* row = BundledSources::sourceNamed(name)) return row->displayName;
    if (displayName && !displayName->empty()) return *displayName;
    return name;
}

std::string ExternalSourceWatcher::publicDisplayName(const Source& s) { return publicDisplayName(s.name, s.displayName); }

std::string ExternalSourceWatcher::slug(const std::string& name, const std::optional<std::string>& displayName) {
    if (const BundledSource* row = BundledSources::sourceNamed(name)) return row->slug;
    const std::string lowered = Text::lowercased(displayName && !displayName->empty() ? *displayName : name);
    std::string out;
    bool lastWasDash = false;
    const char* s = lowered.data();
    const int32_t length = int32_t(lowered.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c >= 0 && isAlphanumeric(c)) {
            out.append(s + start, size_t(i - start));
            lastWasDash = false;
        } else if (!lastWasDash) {
            out += '-';
            lastWasDash = true;
        }
    }
    const size_t first = out.find_first_not_of('-');
    if (first == std::string::npos) return "source";
    return out.substr(first, out.find_last_not_of('-') - first + 1);
}

void ExternalSourceWatcher::deleteConfiguredSource(const ConfiguredSourceInfo& info, bool cleanupHooks) {
    TOVREL_ASSERT_MAIN_THREAD();
    const std::string target = containedTarget(info.folderSlug);
    if (info.isReported()) {
        if (cleanupHooks && ActivitySourceHookInstaller::canManageHooks(info.key)) {
            ActivitySourceHookInstaller::cleanupHooks(info.key);
        } else {
            // The tool's hook keeps running but reports nothing; its configuration stays untouched.
            ActivitySourceHookInstaller::disableSource(info.key, info.folderSlug,
                                                       ActivitySourceHookInstaller::scriptDestURL());
        }
    }
    // Never follows a link: a link in the tree is removed, not what it points at.
    if (Files::attributesNoFollow(target)) Files::removeItem(target);
    Settings::setSource(info.key, false);
    if (bundledSourceNames().contains(info.key)) Settings::setSourceDeleted(info.key, true);
}
