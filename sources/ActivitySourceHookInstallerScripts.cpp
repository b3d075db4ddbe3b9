// The shared hook script's installed copy and the per-source wrappers that hand over to it.

#include "sources/ActivitySourceHookInstaller.h"

#include "platform/Files.h"
#include "platform/RegularFile.h"
#include "platform/Text.h"
#include "sources/BundleResources.h"
#include "sources/FileRead.h"

using platform::RegularFile;

namespace ActivitySourceHookInstaller {

using platform::Files::dirName;

namespace {

constexpr mode_t kScriptMode = 0755;
constexpr mode_t kProgramMode = 0644;  // read by awk, never run
constexpr mode_t kFolderMode = 0700;

std::string home() { return platform::Files::homeDirectory(); }

// Every script write: missing folders first (0700), then the whole file at once, then the mode,
// also when the bytes did not change, so a user's chmod is undone at every deploy. A link at the
// script's path is replaced, never written through: the new script must not land in (and make
// 0755) whatever file the link points at.
void writeScript(const std::string& path, const std::string& bytes, mode_t mode = kScriptMode) {
    platform::Files::createDirectories(dirName(path), kFolderMode);
    platform::Files::writeAtomically(path, bytes, mode, /*followLink=*/false);
    platform::Files::setMode(path, mode);
}

std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::string scriptDestURL() { return home() + "/.tovrel/bin/tovrel-source-hook.sh"; }

std::optional<std::string> bundledScriptURL() {
    return BundleResources::resourcePath("tovrel-source-hook", "sh");
}

const std::vector<std::string>& scriptPrograms() {
    // A program whose output changes takes a new name, so that a script of the older set, which runs
    // until the new script replaces it, never reads it.
    // What the others read goes first: an older script that runs while the set is written reads a
    // program of the new set only beside the new programs it needs.
    static const std::vector<std::string> names = {"tovrel-source-hook-lib.awk", "tovrel-source-hook-lock.sh",
                                                   "tovrel-source-hook-plan.awk", "tovrel-source-hook-receipt.awk",
                                                   "tovrel-source-hook-recipe.awk"};
    return names;
}

bool scriptDeployed(const std::string& scriptDest) {
    // A link to nowhere is no file either.
    if (!platform::Files::attributes(scriptDest)) return false;
    for (const auto& name : scriptPrograms())
        if (!platform::Files::attributes(dirName(scriptDest) + "/" + name)) return false;
    return true;
}

void deployScript(const std::string& from, const std::string& to) {
    platform::Files::createDirectories(dirName(to), kFolderMode);
    // All read before anything is written, so that a bundle that lacks one leaves the installed set
    // as it was; the programs go first, so that a new script never runs beside older programs.
    std::vector<std::string> programs;
    for (const auto& name : scriptPrograms()) programs.push_back(FileRead::readFileOrThrow(dirName(from) + "/" + name));
    std::string bytes = FileRead::readFileOrThrow(from);
    for (size_t i = 0; i < programs.size(); ++i)
        writeScript(dirName(to) + "/" + scriptPrograms()[i], programs[i], kProgramMode);
    writeScript(to, bytes);
}

void deployReusableHookScript() {
    auto source = bundledScriptURL();
    if (!source) throw InstallError::scriptSourceMissing();
    deployScript(*source, scriptDestURL());
}

std::string wrapperName(const std::string& slug) { return std::string(marker) + "-" + slug + ".sh"; }

std::string wrapperURL(const std::string& fileName, const std::string& scriptDest) {
    return dirName(withoutTrailingSlash(scriptDest)) + "/" + fileName;
}

std::string wrapperURL(const BundledSource& row, const std::string& scriptDest) {
    return wrapperURL(wrapperName(row.slug), scriptDest);
}

std::string shellQuote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += "'";
    return out;
}

std::string shellAssignment(std::string_view name, std::string_view value) {
    return std::string(name) + "=" + shellQuote(value);
}

std::string transcriptPrefix(const std::string& folder) {
    std::string path = platform::Files::normalize(home() + "/" + folder);
    if (path.empty() || path.back() != '/') path += "/";
    return path;
}

std::string wrapperContents(const BundledSource& row, const std::string& scriptDest) {
    std::vector<std::pair<std::string, std::string>> vars = {
        {"TOVREL_SOURCE_NAME", row.key},
        {"TOVREL_SOURCE_SLUG", row.slug},
        {"TOVREL_SOURCE_DISPLAY", row.displayName},
        {"TOVREL_SOURCE_KEY", row.key},
    };
    std::string prefixes;
    for (const auto& folder : row.transcriptFolders) {
        if (!prefixes.empty()) prefixes += ":";
        prefixes += transcriptPrefix(folder);
    }
    if (!prefixes.empty()) vars.emplace_back("TOVREL_SOURCE_TRANSCRIPT_PREFIXES", prefixes);

    std::string text, exportLine = "export";
    for (const auto& [name, value] : vars) {
        text += shellAssignment(name, value) + "\n";
        exportLine += " " + name;
    }
    text += exportLine + "\n";
    text += "exec " + shellQuote(withoutTrailingSlash(scriptDest)) + " \"$@\"\n";
    return text;
}

void deployWrapper(const BundledSource& row, const std::string& scriptDest) {
    writeScript(wrapperURL(row, scriptDest), "#!/bin/sh\n" + wrapperContents(row, scriptDest));
}

void deployNoopWrapper(const std::string& fileName, const std::string& scriptDest) {
    writeScript(wrapperURL(fileName, scriptDest), std::string(noopWrapperText));
}

void deployLegacyNoopWrapperIfNeeded(const BundledSource& row, const std::string& scriptDest) {
    // Earlier versions named these three wrappers after other slugs; only silence what exists, so
    // a name the user never had is not created.
    const char* legacy = nullptr;
    if (row.key == "Claude") legacy = "tovrel-source-hook-claude.sh";
    else if (row.key == "Codex") legacy = "tovrel-source-hook-codex.sh";
    else if (row.key == "Cursor") legacy = "tovrel-source-hook-cursor-agent.sh";
    if (!legacy) return;
    if (!platform::Files::exists(wrapperURL(legacy, scriptDest))) return;
    deployNoopWrapper(legacy, scriptDest);
}

bool wrapperHealthy(const BundledSource& row, const std::string& scriptDest) {
    return fileMatches(wrapperURL(row, scriptDest), "#!/bin/sh\n" + wrapperContents(row, scriptDest));
}

bool fileMatches(const std::string& path, std::string_view expected) {
    // Only files of ours are compared, so a link at the path is no match (the next install
    // replaces it), and a FIFO there cannot hang the health query.
    auto file = RegularFile::open(path);
    // A file that large cannot hold what is expected (none of ours comes near), and is not read.
    if (!file || static_cast<unsigned long long>(file->size()) > maxConfigBytes) return false;
    auto bytes = file->readAll();
    return bytes && platform::Text::decodeUtf8Lossy(*bytes) == expected;
}

}  // namespace ActivitySourceHookInstaller
