// Provisioning of ~/.tovrel/sources: the help files byte for byte, the built-in recipes rewritten
// only when they differ, retired folders and aliases, deleted sources and restoring the defaults.

#include "sources/SourceProvisioner.h"
#include "tests/hooks/support/HookTestEnv.h"

#include "engine/Settings.h"
#include "platform/Files.h"
#include "sources/BundledSources.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace Files = platform::Files;
using hooktest::HookTestEnv;

// A missing golden file is recorded as a failure and read as an empty string, so the caller's
// comparison runs on instead of dereferencing nothing. ASSERT_TRUE cannot be used here, because it
// returns without a value.
std::string golden(const std::string& name) {
    auto bytes = Files::read(std::string(HOOKS_GOLDEN_DIR) + "/" + name);
    EXPECT_TRUE(bytes) << "golden file " << name;
    return bytes.value_or("");
}

// Relative to the test's root, as the env helpers expect; calls to Files need it wrapped in
// env.path.
std::string slugFolder(const BundledSource& row) { return ".tovrel/sources/" + row.slug; }

TEST(SourceProvisioner, FirstRunCreatesFoldersHelpFilesAndEveryRecipe) {
    HookTestEnv env;
    EXPECT_EQ(SourceProvisioner::ensureProvisioned(), env.path(".tovrel"));
    EXPECT_EQ(env.mode(".tovrel"), 0700u);
    EXPECT_EQ(env.mode(".tovrel/sources"), 0700u);

    // The sizes are pinned apart from the golden files, so a help text changed together with its
    // golden file still fails here until the number is changed too.
    struct Help { const char* name; size_t bytes; };
    for (const Help& h : {Help{"README.md", 1025}, Help{"SOURCE-TEMPLATE.json", 176},
                          Help{"REPORTED-HOOK-EXAMPLE.md", 2904}}) {
        const std::string text = env.read(std::string(".tovrel/sources/") + h.name);
        EXPECT_EQ(text, golden(h.name)) << h.name;
        EXPECT_EQ(text.size(), h.bytes) << h.name;
    }
    for (const auto& row : BundledSources::all()) {
        EXPECT_EQ(env.mode(slugFolder(row)), 0700u) << row.key;
        EXPECT_EQ(env.mode(slugFolder(row) + "/active"), 0700u) << row.key;
        EXPECT_TRUE(Files::list(env.path(slugFolder(row) + "/active")).empty());
        // A missing file reads as "", so falling back to "?" keeps a recipe that could not be
        // produced from matching a file that was not written.
        EXPECT_EQ(env.read(slugFolder(row) + "/source.json"), SourceProvisioner::bundledRecipeText(row).value_or("?"));
    }
    // The loop above compares the provisioner's output with its own recipe text, which would hold
    // for any format. This literal pins the format itself: sorted keys, a space before each colon,
    // two-space indents and no newline at the end.
    EXPECT_EQ(env.read(".tovrel/sources/claude-code-cli/source.json"),
              "{\n"
              "  \"displayName\" : \"Claude\",\n"
              "  \"method\" : \"reported\",\n"
              "  \"name\" : \"Claude\",\n"
              "  \"schema\" : \"app.gettovrel.activity-source.v1\",\n"
              "  \"type\" : \"reported\"\n"
              "}");
    const std::string lm = env.read(".tovrel/sources/lm-studio/source.json");
    // The file holds each slash as \/, so the C++ literal needs a doubled backslash before every
    // slash.
    EXPECT_NE(lm.find("\"path\" : \"~\\/.lmstudio\\/server-logs\\/*\\/*.log\""), std::string::npos) << lm;
    const std::string ollama = env.read(".tovrel/sources/ollama/source.json");
    // Matching through the comma and newline pins the number as 8; a value printed as 8.0 would
    // not be found.
    EXPECT_NE(ollama.find("\"minCpu\" : 8,\n"), std::string::npos) << ollama;
    EXPECT_EQ(ollama.find("freshSecs"), std::string::npos) << "a value of 0 is left out";
}

TEST(SourceProvisioner, RewritesOnlyWhatDiffers) {
    HookTestEnv env;
    SourceProvisioner::ensureProvisioned();
    const char* files[] = {".tovrel/sources/README.md", ".tovrel/sources/SOURCE-TEMPLATE.json",
                           ".tovrel/sources/REPORTED-HOOK-EXAMPLE.md", ".tovrel/sources/codex-cli/source.json",
                           ".tovrel/sources/lm-studio/source.json"};
    // The old time serves as a marker: any rewrite, even with the same bytes, would replace it
    // with the present time, which a comparison of contents could not show.
    for (const char* f : files) env.setOldMtime(f);
    SourceProvisioner::ensureProvisioned();
    for (const char* f : files) EXPECT_EQ(env.mtime(f), 1000000000.0) << f << " was rewritten with equal bytes";

    // The user's edits of the program's files last only until the next run.
    env.write(".tovrel/sources/README.md", "my notes");
    // Still valid JSON with a plausible name and type, but its bytes differ from the recipe, and
    // that is enough for it to be replaced.
    env.write(".tovrel/sources/codex-cli/source.json", "{ \"name\": \"Codex\", \"type\": \"reported\" }");
    // These bytes are not valid UTF-8, so the check for a difference has to cope with a file that
    // cannot be decoded as text.
    env.write(".tovrel/sources/lm-studio/source.json", "\xff\xfe");
    // No built-in source uses this folder, so its recipe belongs to the user and must come through
    // the run unchanged.
    env.write(".tovrel/sources/my-tool/source.json", "{\"name\": \"Mine\"}");
    SourceProvisioner::ensureProvisioned();
    EXPECT_EQ(env.read(".tovrel/sources/README.md"), golden("README.md"));
    EXPECT_EQ(env.read(".tovrel/sources/codex-cli/source.json"),
              *SourceProvisioner::bundledRecipeText(hooktest::row("Codex")));
    EXPECT_EQ(env.read(".tovrel/sources/lm-studio/source.json"),
              *SourceProvisioner::bundledRecipeText(hooktest::row("LM Studio")));
    EXPECT_EQ(env.read(".tovrel/sources/my-tool/source.json"), "{\"name\": \"Mine\"}");
}

// Our files are replaced where a link or a FIFO stands at their name; a linked source folder,
// which leads to a folder of the user's, gets nothing; a linked ~/.tovrel works as a real one.
TEST(SourceProvisioner, LinksAndFifosAtOurNames) {
    HookTestEnv env;
    env.write("dotfiles/tovrel/.keep", "");
    // The whole of .tovrel is a link here, so everything below is created inside dotfiles/tovrel.
    ASSERT_EQ(::symlink(env.path("dotfiles/tovrel").c_str(), env.path(".tovrel").c_str()), 0);
    env.write("mine/notes.txt", "my notes");
    env.write("mine/README.md", "my readme");
    Files::createDirectories(env.path(".tovrel/sources"), 0700);
    // Two kinds of link are set against each other: this one stands for a source's folder and must
    // be left alone, while the next stands for a single help file and must be replaced without
    // touching its target.
    ASSERT_EQ(::symlink(env.path("mine").c_str(), env.path(".tovrel/sources/claude-code-cli").c_str()), 0);
    ASSERT_EQ(::symlink(env.path("mine/README.md").c_str(), env.path(".tovrel/sources/README.md").c_str()), 0);
    Files::createDirectories(env.path(".tovrel/sources/ollama"), 0700);
    ASSERT_EQ(::mkfifo(env.path(".tovrel/sources/ollama/source.json").c_str(), 0600), 0);

    // Opening a FIFO to read blocks until a writer appears. The run therefore gets 10 seconds, and
    // the last argument releases the FIFO so that a stuck run can end and the test can report it.
    EXPECT_TRUE(testenv::returnsWithin(
        10, [] { SourceProvisioner::ensureProvisioned(); },
        [&] { testenv::releaseFifo(env.path(".tovrel/sources/ollama/source.json")); }))
        << "a FIFO at a recipe's name blocked provisioning";
    EXPECT_EQ(env.read("mine/README.md"), "my readme");
    // The exact listing shows that neither a source.json nor an active folder was created through
    // the linked source folder.
    EXPECT_EQ(Files::list(env.path("mine"), true), (std::vector<std::string>{"README.md", "notes.txt"}));
    EXPECT_EQ(env.read(".tovrel/sources/README.md"), golden("README.md"));
    // Looks at the name itself; following links would report a regular file even if the link were
    // still there.
    EXPECT_EQ(Files::attributesNoFollow(env.path(".tovrel/sources/README.md"))->type, platform::FileType::Regular);
    EXPECT_EQ(env.read(".tovrel/sources/ollama/source.json"),
              SourceProvisioner::bundledRecipeText(hooktest::row("Ollama")).value_or("?"));
    // Read through the real folder, which proves that the .tovrel link was followed and not
    // replaced by a new directory.
    EXPECT_EQ(env.read("dotfiles/tovrel/sources/codex-cli/source.json"),
              SourceProvisioner::bundledRecipeText(hooktest::row("Codex")).value_or("?"));
}

// Deletion is recorded by key while folders go by slug. Gemini has no folder and must not get one;
// Qwen has an edited recipe that would otherwise be rewritten.
TEST(SourceProvisioner, DeletedSourceIsNeitherWrittenNorRemoved) {
    HookTestEnv env;
    Settings::setSourceDeleted("Gemini", true);
    Settings::setSourceDeleted("Qwen", true);
    env.write(".tovrel/sources/qwen-code/source.json", "edited by the user");
    SourceProvisioner::ensureProvisioned();
    EXPECT_FALSE(env.exists(".tovrel/sources/gemini-cli"));
    EXPECT_EQ(env.read(".tovrel/sources/qwen-code/source.json"), "edited by the user");
}

// Each folder holds a recipe that equals or nearly equals a retired default. Codex Desktop App
// matches and goes; the Gemini recipe differs in path and the LM Studio one in type, so both stay.
// The Ollama recipe goes although its path is just "anything".
TEST(SourceProvisioner, RetiredDefaultsGoOnlyWhenTheirRecipeStillMatches) {
    HookTestEnv env;
    const std::string codexDesktop =
        R"({"name": "Codex Desktop App", "type": "file", "path": "~/.codex/sessions/*/*/*/*.jsonl"})";
    env.write(".tovrel/sources/codex-desktop-app/source.json", codexDesktop);
    env.write(".tovrel/sources/codex-desktop-app/active/s1", "active\n");
    env.write(".tovrel/sources/cli-file-source/source.json", R"({"name": "Gemini", "type": "file", "path": "~/other"})");
    env.write(".tovrel/sources/ollama/source.json", R"({"name": "Ollama", "type": "socket", "path": "anything"})");
    env.write(".tovrel/sources/ollama/active/state", "signal=old\n");
    env.write(".tovrel/sources/model-server-log-source/source.json",
              R"({"name": "LM Studio", "type": "file", "path": "~/.lmstudio/server-logs/*/*.log"})");
    // All five are trusted so that the final set shows whose trust was withdrawn: the two sources
    // whose folders were removed, Codex Desktop App and Ollama, leaving three.
    for (const char* key : {"Codex Desktop App", "Ollama", "Gemini", "LM Studio", "Claude"}) env.trust(key);

    SourceProvisioner::ensureProvisioned();
    EXPECT_FALSE(env.exists(".tovrel/sources/codex-desktop-app")) << "deleted with its receipts";
    EXPECT_TRUE(env.exists(".tovrel/sources/cli-file-source")) << "another path";
    EXPECT_TRUE(env.exists(".tovrel/sources/model-server-log-source")) << "another type";
    EXPECT_EQ(env.read(".tovrel/sources/ollama/source.json"), *SourceProvisioner::bundledRecipeText(hooktest::row("Ollama")))
        << "made again at once with the current recipe";
    // The old receipt is gone, so the folder was removed and rebuilt; overwriting source.json
    // alone would have left it behind.
    EXPECT_FALSE(env.exists(".tovrel/sources/ollama/active/state"));
    EXPECT_EQ(Settings::enabledSources(), (std::set<std::string>{"Claude", "Gemini", "LM Studio"}));
}

// Needs two runs, because an alias is judged by whether its canonical folder was there before the
// run. The first run creates codex-cli and keeps codex; the second finds codex-cli in place and
// removes codex.
TEST(SourceProvisioner, AliasGoesOnlyOnceItsCanonicalFolderExists) {
    HookTestEnv env;
    env.write(".tovrel/sources/codex/source.json", R"({"name": "Codex", "type": "reported"})");
    env.write(".tovrel/sources/cursor-agent/source.json", R"({"name": "Cursor", "method": "reported"})");
    SourceProvisioner::ensureProvisioned();
    EXPECT_TRUE(env.exists(".tovrel/sources/codex")) << "codex-cli was only created by this run";
    SourceProvisioner::ensureProvisioned();
    EXPECT_FALSE(env.exists(".tovrel/sources/codex"));
    EXPECT_TRUE(env.exists(".tovrel/sources/cursor-agent")) << "method alone does not make it the alias";
    EXPECT_EQ(SourceProvisioner::retiredReportedAliases().at("codex"), "codex-cli");
    EXPECT_EQ(SourceProvisioner::retiredReportedAliases().at("cursor-agent"), "cursor");
}

TEST(SourceProvisioner, RestoreForgetsDeletionAndTrustOfBuiltInsOnly) {
    HookTestEnv env;
    SourceProvisioner::ensureProvisioned();
    Settings::setSourceDeleted("Copilot", true);
    Settings::setSourceDeleted("Ollama", true);
    // With the folders gone as well as marked deleted, the restore has to create them again, not
    // just clear the marks.
    Files::removeItem(env.path(".tovrel/sources/copilot-cli"));
    Files::removeItem(env.path(".tovrel/sources/ollama"));
    // Claude and Cursor are built in and must lose their trust; Mine is the user's own source and
    // must keep it.
    for (const char* key : {"Claude", "Cursor", "Mine"}) env.trust(key);
    env.write(".tovrel/sources/mine/source.json", R"({"name": "Mine", "type": "file"})");
    env.write(".tovrel/sources/README.md", "mine now");

    SourceProvisioner::restoreBundledDefaults();
    EXPECT_TRUE(Settings::deletedSources().empty());
    EXPECT_EQ(Settings::enabledSources(), std::set<std::string>{"Mine"});
    for (const auto& row : BundledSources::all())
        EXPECT_EQ(env.read(slugFolder(row) + "/source.json"), *SourceProvisioner::bundledRecipeText(row)) << row.key;
    EXPECT_EQ(env.read(".tovrel/sources/mine/source.json"), R"({"name": "Mine", "type": "file"})");
    EXPECT_EQ(env.read(".tovrel/sources/README.md"), "mine now") << "restore does not write help files";
}

// HOME names a regular file, so no folder can be created beneath it. The call must still return
// the path it would have used instead of throwing.
TEST(SourceProvisioner, UnwritableHomeCreatesNothingAndStillAnswers) {
    HookTestEnv env;
    const std::string home = env.path("file-not-folder");
    env.write("file-not-folder", "x");
    ::setenv("HOME", home.c_str(), 1);
    // EXPECT and not ASSERT, since an early return on a mismatch would skip putting HOME back for
    // the tests that follow.
    EXPECT_EQ(SourceProvisioner::ensureProvisioned(), home + "/.tovrel");
    ::setenv("HOME", env.home().c_str(), 1);
    EXPECT_EQ(env.read("file-not-folder"), "x");
}

}  // namespace
