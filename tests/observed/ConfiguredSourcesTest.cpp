// The configured-source list the user sees, the folder-name rule, and deleting one source: its
// containment check, its hooks, its folder and the trusted and deleted marks.

#include "sources/ExternalSourceWatcher.h"

#include "engine/Settings.h"
#include "platform/Files.h"
#include "sources/ActivitySourceHookInstaller.h"
#include "tests/observed/support/ObservedFixture.h"

#include <unistd.h>

namespace Files = platform::Files;
using Info = ExternalSourceWatcher::ConfiguredSourceInfo;
using W = ExternalSourceWatcher;

namespace {

// Runs ExternalSourceWatcher's listing, slug and delete calls against recipes and Settings marks
// that each test sets up first, then checks the returned list, the disk and Settings. keys() cuts
// a list down to its keys, so one expectation covers both membership and order, while wrapper()
// finds the hook script whose text shows whether a source was silenced. Within a test, later steps
// build on the folders and marks left by earlier ones, so their order matters.
std::vector<std::string> keys(const std::vector<Info>& infos) {
    std::vector<std::string> out;
    for (const auto& i : infos) out.push_back(i.key);
    return out;
}

class ConfiguredSourcesTest : public ObservedFixture {
protected:
    // The file name comes from the installer's own naming, so only the folder is spelled out here.
    std::string wrapper(const std::string& slug) const {
        return home() + "/.tovrel/bin/" + ActivitySourceHookInstaller::wrapperName(slug);
    }
};

TEST_F(ConfiguredSourcesTest, WithoutRecipesTheBuiltInsAreListedMinusDeleted) {
    Settings::setSourceDeleted("Gemini", true);
    Settings::setSourceDeleted("Ollama", true);
    auto infos = W::configuredSourceInfo();
    // The order is part of the expectation: the front and back checks below rely on Claude coming
    // first and LM Studio last once Gemini and Ollama are gone.
    EXPECT_EQ(keys(infos), (std::vector<std::string>{"Claude", "Codex", "Qwen", "Cursor", "Copilot", "OpenCode",
                                                     "LM Studio"}));
    EXPECT_EQ(infos.front().folderSlug, "claude-code-cli");
    EXPECT_EQ(infos.front().type, "reported");
    EXPECT_TRUE(infos.front().isReported());
    EXPECT_EQ(infos.back().displayName, "LM Studio");
    EXPECT_EQ(infos.back().folderSlug, "lm-studio");
    EXPECT_EQ(infos.back().type, "logPattern");
    EXPECT_EQ(infos.back().method, "logPattern");
    EXPECT_FALSE(infos.back().isReported());
}

TEST_F(ConfiguredSourcesTest, RecipesAreListedOncePerKeyWithPublicNames) {
    Settings::setSourceDeleted("Claude", true);  // marks apply to the built-in list only
    recipe("a-first", {{"name", "Twin"}, {"type", "file"}, {"displayName", "First"}});
    // The same key as a-first, so this row is dropped and the earlier folder supplies the display
    // name and slug.
    recipe("b-second", {{"name", "Twin"}, {"type", "process"}});
    // An empty type keeps a recipe out of the list altogether.
    recipe("c-untyped", {{"name", "NoType"}, {"type", ""}});
    // Keys are compared exactly when duplicates are dropped, so " claude " and the later "Claude"
    // both stay. The display name lookup is looser and finds the built-in despite spaces and case.
    recipe("d-claude", {{"name", " claude "}, {"type", "reported"}, {"displayName", "Mine"}});
    // An empty display name falls back to the key, and a method of its own is passed on instead of
    // the type.
    recipe("e-blank", {{"name", "Blank"}, {"type", "socket"}, {"displayName", ""}, {"method", "custom"}});
    recipe("f-claude", {{"name", "Claude"}, {"type", "reported"}});
    auto infos = W::configuredSourceInfo();
    // Six recipes give four rows: the second Twin and the untyped one fall out. It is an ASSERT
    // because the checks below index into the list.
    ASSERT_EQ(keys(infos), (std::vector<std::string>{"Twin", " claude ", "Blank", "Claude"}));
    EXPECT_EQ(infos[0].displayName, "First");
    EXPECT_EQ(infos[0].folderSlug, "a-first");
    EXPECT_EQ(infos[1].displayName, "Claude") << "the built-in display name, not the recipe's";
    EXPECT_EQ(infos[2].displayName, "Blank");
    EXPECT_EQ(infos[2].method, "custom");
}

// The display name is used unless it is missing or empty, then the name. Letters are lowercased
// beyond ASCII too, each run of other characters becomes one hyphen and the ends are trimmed, so "
// --Hello,  World!!  " gives "hello-world". A built-in name keeps its fixed slug whatever the
// display name, and "source" stands in when nothing is left. As "a/../b" becomes "a-b", a slug
// made here holds no path step.
TEST_F(ConfiguredSourcesTest, Slugs) {
    struct Case {
        std::string name;
        std::optional<std::string> displayName;
        std::string slug;
    } cases[] = {
        {"x", "My Tool 2.0", "my-tool-2-0"},
        {"x", "Café Bar", "café-bar"},
        {"x", "  --Hello,  World!!  ", "hello-world"},
        {"x", "Ünïcödé ΣΟΦΊΑ", "ünïcödé-σοφία"},
        {"!!!", std::nullopt, "source"},
        {"Fallback Name", "", "fallback-name"},
        {"Claude", "Anything", "claude-code-cli"},
        {" lm studio ", std::nullopt, "lm-studio"},
        {"a/../b", std::nullopt, "a-b"},
    };
    for (const auto& c : cases) EXPECT_EQ(W::slug(c.name, c.displayName), c.slug) << c.name;
}

TEST_F(ConfiguredSourcesTest, DeletionOutsideTheSourcesFolderIsRefused) {
    recipe("keep", {{"name", "Keep"}, {"type", "file"}});
    Files::createDirectories(scratch() + "/outside");
    ::symlink((scratch() + "/outside").c_str(), (sourcesDir() + "/via").c_str());
    // A real folder behind the link, so that "via/inner" names something that could be deleted.
    Files::createDirectories(scratch() + "/outside/inner");
    Settings::setSource("Keep", true);
    // "", ".", "./" and "keep/.." come out at the sources folder itself, ".." and "keep/../.." at
    // its parent. "via/inner" looks contained as text and is caught only when the link is
    // resolved.
    for (const std::string slug : {"", ".", "..", "../outside", "keep/../..", "keep/..", "./", "via/inner"}) {
        try {
            W::deleteConfiguredSource({"Keep", "Keep", "file", "file", slug});
            // Not fatal, so the remaining slugs are still tried after one gets through.
            ADD_FAILURE() << "not refused: \"" << slug << "\"";
        } catch (const W::DeleteError& e) {
            EXPECT_STREQ(e.what(), "Refusing to delete outside ~/.tovrel/sources.");
            EXPECT_EQ(e.code, 1);
        }
    }
    EXPECT_TRUE(Files::exists(sourcesDir() + "/keep/source.json"));
    EXPECT_TRUE(Files::isDirectory(scratch() + "/outside/inner"));
    EXPECT_TRUE(Settings::isSourceEnabled("Keep")) << "nothing changed";
}

TEST_F(ConfiguredSourcesTest, DeletionRemovesTheFolderWithoutFollowingLinks) {
    recipe("mine", {{"name", "Mine"}, {"type", "file"}});
    touch(scratch() + "/precious/data.txt", "keep me");
    ::symlink((scratch() + "/precious").c_str(), (sourcesDir() + "/mine/linked").c_str());
    ::symlink((scratch() + "/precious").c_str(), (sourcesDir() + "/alias").c_str());
    // Ticked first, so that the later check shows the deletion cleared it.
    Settings::setSource("Mine", true);
    W::deleteConfiguredSource({"Mine", "Mine", "file", "file", "mine"});
    EXPECT_FALSE(Files::exists(sourcesDir() + "/mine"));
    // Here the link is the target itself, not a step on the way as in "via/inner", so deletion is
    // allowed and takes away the link alone.
    W::deleteConfiguredSource({"Alias", "Alias", "file", "file", "alias"});
    EXPECT_FALSE(Files::exists(sourcesDir() + "/alias"));
    EXPECT_EQ(Files::read(scratch() + "/precious/data.txt"), "keep me");
    EXPECT_FALSE(Settings::isSourceEnabled("Mine"));
    EXPECT_FALSE(Settings::isSourceDeleted("Mine")) << "a user-made source gets no deleted mark";

    // A folder already gone is no error; the marks still change.
    Settings::setSource("Ollama", true);
    // The key is a built-in one, so besides being unticked it gets the deleted mark, which keeps
    // it off the built-in list.
    W::deleteConfiguredSource({"Ollama", "Ollama", "process", "process", "ollama"});
    EXPECT_FALSE(Settings::isSourceEnabled("Ollama"));
    EXPECT_TRUE(Settings::isSourceDeleted("Ollama"));
}

TEST_F(ConfiguredSourcesTest, DeletingAReportedSourceSilencesItsWrapper) {
    const std::string noop = "#!/bin/sh\nexit 0\n";
    // A user-made reported source: its own wrapper goes quiet, whatever cleanupHooks says.
    recipe("my-tool", {{"name", "My Tool"}, {"type", "reported"}});
    W::deleteConfiguredSource({"My Tool", "My Tool", "reported", "reported", "my-tool"}, /*cleanupHooks=*/true);
    EXPECT_EQ(Files::read(wrapper("my-tool")), noop);
    EXPECT_FALSE(Files::exists(sourcesDir() + "/my-tool"));

    // A built-in one without clean-up: its wrapper goes quiet, the tool's configuration stays.
    const std::string config = home() + "/.claude/settings.json";
    // Holds no hook entries, and is compared byte for byte after the deletion to show that it was
    // not rewritten.
    touch(config, "{\"theme\":\"dark\"}");
    recipe("claude-code-cli", {{"name", "Claude"}, {"type", "reported"}});
    W::deleteConfiguredSource({"Claude", "Claude", "reported", "reported", "claude-code-cli"});
    EXPECT_EQ(Files::read(wrapper("claude-code-cli")), noop);
    EXPECT_EQ(Files::read(config), "{\"theme\":\"dark\"}");
    EXPECT_TRUE(Settings::isSourceDeleted("Claude"));

    // With clean-up the tool's hook entries go as well.
    Settings::setSourceDeleted("Claude", false);
    // The install must come before the deletion, and the ASSERT below proves it took: otherwise
    // the later "not installed" would hold without any clean-up.
    ActivitySourceHookInstaller::installHooks("Claude");
    ASSERT_TRUE(ActivitySourceHookInstaller::isHookInstalled("Claude"));
    // The previous deletion removed this folder, so the recipe is written again.
    recipe("claude-code-cli", {{"name", "Claude"}, {"type", "reported"}});
    W::deleteConfiguredSource({"Claude", "Claude", "reported", "reported", "claude-code-cli"}, /*cleanupHooks=*/true);
    EXPECT_FALSE(ActivitySourceHookInstaller::isHookInstalled("Claude"));
    EXPECT_EQ(Files::read(wrapper("claude-code-cli")), noop);
    EXPECT_NE(Files::read(config)->find("dark"), std::string::npos) << "the user's own settings stay";

    // A recipe whose key only resembles a built-in one is a user source: no deleted mark.
    recipe("near", {{"name", " claude"}, {"type", "file"}});
    // Whether a source is built-in is decided by the exact key: the leading space makes this a
    // user source although its display name is "Claude".
    W::deleteConfiguredSource({" claude", "Claude", "file", "file", "near"});
    EXPECT_FALSE(Settings::isSourceDeleted(" claude"));
}

// The hook step comes before the folder is removed and the marks change, so an exception there
// leaves the source whole and still ticked. The "reported" type is what brings that step in; a
// "file" source has no wrapper to silence.
TEST_F(ConfiguredSourcesTest, AFailingHookStepLeavesFolderAndMarks) {
    recipe("sub", {{"name", "Sub"}, {"type", "reported"}});
    Files::createDirectories(sourcesDir() + "/sub/inner");
    Settings::setSource("Sub", true);
    // A wrapper cannot be named after a nested folder, so neutralising it fails first.
    EXPECT_ANY_THROW(W::deleteConfiguredSource({"Sub", "Sub", "reported", "reported", "sub/inner"}));
    EXPECT_TRUE(Files::isDirectory(sourcesDir() + "/sub/inner"));
    EXPECT_TRUE(Settings::isSourceEnabled("Sub"));
}

}  // namespace
