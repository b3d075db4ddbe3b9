// The shared hook script's copy and the per-source wrappers: their exact text, their modes, when
// they count as healthy, and that a wrapper really hands its source's identity to the script.

#include "sources/ActivitySourceHookInstaller.h"
#include "tests/hooks/support/HookTestEnv.h"

#include "platform/Files.h"
#include "platform/Process.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

namespace H = ActivitySourceHookInstaller;
namespace Files = platform::Files;
using hooktest::HookTestEnv;

TEST(HookWrappers, ClaudeWrapperIsExactlyTheEightLines) {
    HookTestEnv env;
    H::deployWrapper(hooktest::row("Claude"), H::scriptDestURL());
    const std::string h = env.home();
    // The whole text is compared because health depends on an exact match. The last line uses
    // `exec`, so the script replaces the shell and its exit status becomes the wrapper's, and "$@"
    // passes the arguments on unsplit.
    EXPECT_EQ(env.read(".tovrel/bin/tovrel-source-hook-claude-code-cli.sh"),
              "#!/bin/sh\n"
              "TOVREL_SOURCE_NAME='Claude'\n"
              "TOVREL_SOURCE_SLUG='claude-code-cli'\n"
              "TOVREL_SOURCE_DISPLAY='Claude'\n"
              "TOVREL_SOURCE_KEY='Claude'\n"
              "TOVREL_SOURCE_TRANSCRIPT_PREFIXES='" + h + "/.claude/'\n"
              "export TOVREL_SOURCE_NAME TOVREL_SOURCE_SLUG TOVREL_SOURCE_DISPLAY TOVREL_SOURCE_KEY "
              "TOVREL_SOURCE_TRANSCRIPT_PREFIXES\n"
              "exec '" + h + "/.tovrel/bin/tovrel-source-hook.sh' \"$@\"\n");
}

TEST(HookWrappers, RowsWithoutOrWithSeveralTranscriptFoldersAndOddValues) {
    HookTestEnv env;
    // The apostrophe is there to test quoting. A single-quoted shell string cannot contain one, so
    // it has to be closed, followed by an escaped apostrophe and opened again, which gives
    // '/opt/it'\''s here/...'.
    const std::string dest = "/opt/it's here/tovrel-source-hook.sh";
    // OpenCode has no transcript folders, so the prefixes variable must be missing from the export
    // line as well as from the assignments.
    EXPECT_EQ(H::wrapperContents(hooktest::row("OpenCode"), dest),
              "TOVREL_SOURCE_NAME='OpenCode'\n"
              "TOVREL_SOURCE_SLUG='opencode'\n"
              "TOVREL_SOURCE_DISPLAY='OpenCode'\n"
              "TOVREL_SOURCE_KEY='OpenCode'\n"
              "export TOVREL_SOURCE_NAME TOVREL_SOURCE_SLUG TOVREL_SOURCE_DISPLAY TOVREL_SOURCE_KEY\n"
              "exec '/opt/it'\\''s here/tovrel-source-hook.sh' \"$@\"\n");
    // The wrapper lies in the script's own folder, with the slug put between the script's base
    // name and ".sh".
    EXPECT_EQ(H::wrapperURL(hooktest::row("OpenCode"), dest), "/opt/it's here/tovrel-source-hook-opencode.sh");

    // The second folder is untidy on purpose. "b/../c//d/" is reduced to "c/d/", each folder is
    // placed under the home folder with one slash at its end, and the two are joined by a colon.
    BundledSource custom{.key = "It's", .slug = "its", .displayName = "A \"$x\"", .kind = BundledSourceKind::reported,
                         .transcriptFolders = {".a", "b/../c//d/"}};
    const std::string text = H::wrapperContents(custom, dest);
    EXPECT_NE(text.find("TOVREL_SOURCE_NAME='It'\\''s'\n"), std::string::npos) << text;
    // Inside single quotes the shell leaves double quotes and dollar signs alone, so this value
    // needs no escaping and $x is not expanded.
    EXPECT_NE(text.find("TOVREL_SOURCE_DISPLAY='A \"$x\"'\n"), std::string::npos) << text;
    EXPECT_NE(text.find("TOVREL_SOURCE_TRANSCRIPT_PREFIXES='" + env.home() + "/.a/:" + env.home() + "/c/d/'\n"),
              std::string::npos)
        << text;
}

TEST(HookWrappers, FoldersAndModes) {
    HookTestEnv env;
    const BundledSource& codex = hooktest::row("Codex");
    // Neither folder exists yet, so this call creates both, and they must be closed to other
    // users.
    H::deployWrapper(codex, H::scriptDestURL());
    EXPECT_EQ(env.mode(".tovrel"), 0700u);
    EXPECT_EQ(env.mode(".tovrel/bin"), 0700u);
    const char* wrapper = ".tovrel/bin/tovrel-source-hook-codex-cli.sh";
    EXPECT_EQ(env.mode(wrapper), 0755u);

    // Both modes are changed to something else before the second deploy, so the checks can tell a
    // reset mode from one left alone. The wrapper's text is already current, so its mode is all
    // there is to mend.
    Files::setMode(env.path(wrapper), 0600);
    Files::setMode(env.path(".tovrel/bin"), 0755);
    const std::string before = env.read(wrapper);
    H::deployWrapper(codex, H::scriptDestURL());
    EXPECT_EQ(env.read(wrapper), before);
    EXPECT_EQ(env.mode(wrapper), 0755u) << "every deploy resets the mode";
    EXPECT_EQ(env.mode(".tovrel/bin"), 0755u) << "an existing folder keeps its mode";
}

TEST(HookWrappers, LinkAtAScriptPathIsReplacedNotWrittenThrough) {
    HookTestEnv env;
    // Both links lead to this file. Writing through one would change its text, and setting a mode
    // through one would turn 0600 into 0755, so both are checked afterwards.
    env.write("notes.txt", "private", 0600);
    // The folder is made first because the links have to be in place before anything is deployed.
    Files::createDirectories(env.path(".tovrel/bin"), 0700);
    for (const char* name : {"tovrel-source-hook.sh", "tovrel-source-hook-codex-cli.sh"})
        ASSERT_EQ(::symlink(env.path("notes.txt").c_str(), env.path(std::string(".tovrel/bin/") + name).c_str()), 0);
    H::deployReusableHookScript();
    H::deployWrapper(hooktest::row("Codex"), H::scriptDestURL());
    EXPECT_EQ(env.read("notes.txt"), "private");
    EXPECT_EQ(env.mode("notes.txt"), 0600u);
    // Reading the attributes without following links shows what is at the path itself, so a link
    // that survived would not pass as a regular file.
    EXPECT_EQ(Files::attributesNoFollow(H::scriptDestURL())->type, platform::FileType::Regular);
    EXPECT_EQ(env.read(".tovrel/bin/tovrel-source-hook.sh"), HookTestEnv::bundledScriptText);
    EXPECT_TRUE(H::wrapperHealthy(hooktest::row("Codex"), H::scriptDestURL()));
    EXPECT_EQ(env.mode(".tovrel/bin/tovrel-source-hook-codex-cli.sh"), 0755u);
}

TEST(HookWrappers, HealthyOnlyWhileTheFileHoldsExactlyTheCurrentText) {
    HookTestEnv env;
    const BundledSource& gemini = hooktest::row("Gemini");
    const std::string dest = H::scriptDestURL();
    const char* wrapper = ".tovrel/bin/tovrel-source-hook-gemini-cli.sh";
    EXPECT_FALSE(H::wrapperHealthy(gemini, dest)) << "missing";
    H::deployWrapper(gemini, dest);
    EXPECT_TRUE(H::wrapperHealthy(gemini, dest));
    const std::string good = env.read(wrapper);

    std::string crlf;
    // Each line feed becomes a carriage return and a line feed. Both branches build a
    // `std::string` because the conditional needs one common type.
    for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // These are near misses: one newline too many, the last newline missing, other line ends, and
    // the silencing text, which is a working script but not this source's wrapper.
    for (const std::string& bad : {good + "\n", good.substr(0, good.size() - 1), crlf, std::string(H::noopWrapperText)}) {
        // The mode stays 0755, so only the text can be the reason for the wrapper being unhealthy.
        env.write(wrapper, bad, 0755);
        EXPECT_FALSE(H::wrapperHealthy(gemini, dest)) << bad;
    }
    EXPECT_FALSE(H::wrapperHealthy(gemini, env.home() + "/elsewhere/tovrel-source-hook.sh"))
        << "another script location is another text";
}

TEST(HookWrappers, NoopAndLegacyNames) {
    HookTestEnv env;
    const std::string dest = H::scriptDestURL();
    H::deployNoopWrapper("tovrel-source-hook-my-tool.sh", dest);
    EXPECT_EQ(env.read(".tovrel/bin/tovrel-source-hook-my-tool.sh"), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(env.mode(".tovrel/bin/tovrel-source-hook-my-tool.sh"), 0755u);

    H::deployLegacyNoopWrapperIfNeeded(hooktest::row("Claude"), dest);
    EXPECT_FALSE(env.exists(".tovrel/bin/tovrel-source-hook-claude.sh")) << "only an existing legacy file is silenced";
    // The old file starts with mode 0700, so the later check for 0755 proves that silencing sets
    // the mode as well as the text.
    env.write(".tovrel/bin/tovrel-source-hook-claude.sh", "#!/bin/sh\nexec old\n", 0700);
    // Gemini's file exists too, so it can stay unchanged only because its row has no legacy name,
    // not because there was nothing to silence.
    env.write(".tovrel/bin/tovrel-source-hook-gemini.sh", "#!/bin/sh\nexec old\n", 0700);
    H::deployLegacyNoopWrapperIfNeeded(hooktest::row("Claude"), dest);
    H::deployLegacyNoopWrapperIfNeeded(hooktest::row("Gemini"), dest);
    EXPECT_EQ(env.read(".tovrel/bin/tovrel-source-hook-claude.sh"), H::noopWrapperText);
    EXPECT_EQ(env.mode(".tovrel/bin/tovrel-source-hook-claude.sh"), 0755u);
    EXPECT_EQ(env.read(".tovrel/bin/tovrel-source-hook-gemini.sh"), "#!/bin/sh\nexec old\n") << "Gemini has none";
}

TEST(HookWrappers, SharedScriptIsCopiedByteForByteOrRefusedWhenTheAppLacksIt) {
    HookTestEnv env;
    H::deployReusableHookScript();
    EXPECT_EQ(env.read(".tovrel/bin/tovrel-source-hook.sh"), HookTestEnv::bundledScriptText);
    EXPECT_EQ(env.mode(".tovrel/bin/tovrel-source-hook.sh"), 0755u);
    // The programs are copied into the same folder as the script but, unlike the script, are not
    // executable.
    for (const auto& name : H::scriptPrograms()) {
        EXPECT_EQ(env.read(".tovrel/bin/" + name), HookTestEnv::bundledProgramText) << name;
        EXPECT_EQ(env.mode(".tovrel/bin/" + name), 0644u) << name;
    }

    // An application that lacks one of the programs installs nothing: the script would report nothing.
    env.write(".tovrel/bin/tovrel-source-hook.sh", "older copy", 0755);
    // The last program in the list is the one removed, so its absence has to be noticed before the
    // installed script is overwritten, however many of the others are present.
    const std::string program = Files::dirName(env.bundledScript()) + "/" + H::scriptPrograms().back();
    Files::removeItem(program);
    EXPECT_ANY_THROW(H::deployReusableHookScript());
    EXPECT_EQ(env.read(".tovrel/bin/tovrel-source-hook.sh"), "older copy");
    // The program is put back so that the next failure can come only from the missing script.
    Files::writeAtomically(program, HookTestEnv::bundledProgramText);

    env.removeBundledScript();
    try {
        H::deployReusableHookScript();
        ADD_FAILURE() << "deployed without a script";
    } catch (const H::InstallError& e) {
        EXPECT_EQ(e.kind(), H::InstallError::Kind::scriptSourceMissing);
        EXPECT_STREQ(e.what(), "Could not locate the bundled tovrel-source-hook.sh to install.");
    }
    EXPECT_EQ(env.read(".tovrel/bin/tovrel-source-hook.sh"), "older copy");
}

// The wrapper run for real, by dash as a tool's hook would run it: the script it hands over to
// sees the arguments, the standard input and the source's identity, and its exit status is the
// hook's.
TEST(HookWrappers, WrapperHandsIdentityArgumentsAndStatusToTheScript) {
    HookTestEnv env;
    // The folder name contains a space, so the wrapper works only if the path in its `exec` line
    // is quoted.
    const std::string dest = env.path("my bin/tovrel-source-hook.sh");
    env.write("my bin/tovrel-source-hook.sh",
              "#!/bin/sh\n"
              "{ echo \"args=$*\"; echo \"name=$TOVREL_SOURCE_NAME\"; echo \"slug=$TOVREL_SOURCE_SLUG\";\n"
              "  echo \"display=$TOVREL_SOURCE_DISPLAY\"; echo \"key=$TOVREL_SOURCE_KEY\";\n"
              "  echo \"prefixes=$TOVREL_SOURCE_TRANSCRIPT_PREFIXES\"; echo \"stdin=$(cat)\"; } > \"$0.log\"\n"
              "exit 3\n",
              0755);
    H::deployWrapper(hooktest::row("Claude"), dest);
    const std::string wrapper = H::wrapperURL(hooktest::row("Claude"), dest);
    // The status of a pipeline is that of its last command, here the wrapper, so the 3 can reach
    // the test. The wrapper's path goes through `shellQuote` because of the space in it.
    auto result = platform::runToCompletion(
        {.path = "/usr/bin/dash",
         .args = {"-c", "printf '{\"session_id\":\"s1\"}' | " + H::shellQuote(wrapper) + " turn-start"}},
        30.0);
    // The status means nothing if the process never started, so the test stops here in that case.
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(env.read("my bin/tovrel-source-hook.sh.log"),
              "args=turn-start\nname=Claude\nslug=claude-code-cli\ndisplay=Claude\nkey=Claude\n"
              "prefixes=" + env.home() + "/.claude/\nstdin={\"session_id\":\"s1\"}\n");
}

}  // namespace

namespace {

// The whole chain as a tool runs it: the installed hook command, through the wrapper, into the
// application's own shared hook script, which writes and removes the session's receipt.
TEST(HookWrappers, InstalledCommandWritesTheReceiptThroughTheRealScript) {
    HookTestEnv env;
    // The other tests work with a placeholder script. This one needs the application's real one
    // and stops at once if it cannot be found.
    ASSERT_TRUE(env.useRealSharedScript()) << "the build's resources hold no tovrel-source-hook.sh";
    env.setAuto(true);
    env.setConsent(true);
    env.trust("Claude");
    H::install(true);

    const BundledSource& claude = hooktest::row("Claude");
    auto hook = [&](const std::string& state) {
        // The command is put together as it is in the configuration: base, space, action. The base
        // already carries its own quotes, so it can go into the shell line as it is.
        const std::string command = H::hookCommandBase(claude, H::scriptDestURL()) + " " + state;
        return platform::runToCompletion(
            {.path = "/usr/bin/dash",
             .args = {"-c", "printf '%s' '{\"session_id\":\"sess-1\",\"cwd\":\"/tmp\"}' | " + command}},
            30.0);
    };
    // Receipts are kept under the source's slug, which the script can learn only from the wrapper.
    const std::string active = ".tovrel/sources/claude-code-cli/active";
    auto run = hook("turn-start");
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.status, 0);
    auto receipts = Files::list(env.path(active));
    // Calling `front` on an empty vector is undefined, so the list must be known to hold something
    // before it is used.
    ASSERT_FALSE(receipts.empty()) << "no receipt written";
    const std::string receipt = active + "/" + receipts.front();
    // The word "active" has six characters and the newline makes seven, so this checks the whole
    // first line and not just how it begins.
    EXPECT_EQ(env.read(receipt).substr(0, 7), "active\n") << env.read(receipt);

    // The same session id is sent again, so this must remove the receipt that the first call
    // wrote.
    EXPECT_EQ(hook("stop").status, 0);
    EXPECT_FALSE(env.exists(receipt)) << "stop removes the receipt";
}

}  // namespace
