/*
 * Installs the hook script and its helper programs in a test home, generates a wrapper script that
 * sets the source's variables, and runs that wrapper with a payload on stdin. SetUp must come
 * first, since the run methods fall back on the wrapper it creates. Payload text is written to a
 * numbered file, which a small shell command redirects into the wrapper. Blocking runs go through
 * one shared helper, while a started hook is handed back as a process to be finished with
 * waitHook.
 */
#include "tests/receipts/support/HookScriptFixture.h"

#include "platform/Process.h"
#include "sources/ActivitySourceHookInstaller.h"

namespace Files = platform::Files;

bool isStopped(pid_t pid) {
    // The second field of the stat line is the program name in parentheses, which may itself hold
    // spaces or parentheses, so the search runs from the last ')'. In "42 (a) b) T 1" the state
    // letter sits two characters after it. A vanished process reads as an empty string and counts
    // as not stopped.
    const std::string stat = Files::read("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const size_t at = stat.rfind(')');
    return at != std::string::npos && at + 2 < stat.size() && stat[at + 2] == 'T';
}

void HookScriptFixture::SetUp() {
    const std::string bundled = testenv::binPath("Resources/tovrel-source-hook.sh");
    ASSERT_TRUE(Files::exists(bundled)) << bundled;
    script = home() + "/.tovrel/bin/tovrel-source-hook.sh";
    Files::createDirectories(home() + "/.tovrel/bin", 0700);
    Files::copyFile(bundled, script);
    Files::setMode(script, 0755);
    for (const auto& name : ActivitySourceHookInstaller::scriptPrograms())
        Files::copyFile(Files::dirName(bundled) + "/" + name, home() + "/.tovrel/bin/" + name);
    // Needs script to be set already, because its path is written into the wrapper text.
    wrapper = wrapperFor("Claude", "claude-code-cli", home() + "/.claude/");
}

std::string HookScriptFixture::wrapperFor(const std::string& key, const std::string& slug,
                                          const std::string& prefixes) {
    // Values go between single quotes unescaped, so none of them may contain a single quote.
    std::string text = "#!/bin/sh\nTOVREL_SOURCE_NAME='" + key + "'\nTOVREL_SOURCE_SLUG='" + slug +
                       "'\nTOVREL_SOURCE_DISPLAY='" + key + "'\nTOVREL_SOURCE_KEY='" + key + "'\n";
    std::string exports = "export TOVREL_SOURCE_NAME TOVREL_SOURCE_SLUG TOVREL_SOURCE_DISPLAY TOVREL_SOURCE_KEY";
    // With no prefixes the variable is neither set nor exported, so the hook sees it as absent
    // rather than empty.
    if (!prefixes.empty()) {
        text += "TOVREL_SOURCE_TRANSCRIPT_PREFIXES='" + prefixes + "'\n";
        exports += " TOVREL_SOURCE_TRANSCRIPT_PREFIXES";
    }
    text += exports + "\nexec /usr/bin/dash '" + script + "' \"$@\"\n";
    const std::string path = home() + "/.tovrel/bin/tovrel-source-hook-" + slug + ".sh";
    Files::writeAtomically(path, text, 0755);
    return path;
}

int HookScriptFixture::hook(const std::string& action, const std::string& payload, std::vector<std::string> env,
                            const std::string& via, double guard) {
    static int n = 0;
    const std::string input = homeDir() + "/payload-" + std::to_string(++n);
    Files::writeAtomically(input, payload);
    return hookFrom(action, input, std::move(env), via, guard);
}

platform::Process HookScriptFixture::startHook(const std::string& action, const std::string& payload) {
    static int n = 0;
    const std::string input = homeDir() + "/started-payload-" + std::to_string(++n);
    Files::writeAtomically(input, payload);
    // With -c, the first argument after the command becomes $0, so paths reach the shell as
    // parameters and need no quoting of their own.
    return platform::Process::launch({.path = "/usr/bin/dash",
                                      .args = {"-c", "\"$0\" \"$1\" < \"$2\"", wrapper, action, input},
                                      .err = platform::Output::Pipe});
}

void HookScriptFixture::waitHook(platform::Process& hook, double guard) {
    std::string err;
    // Draining stderr before waiting keeps a hook with much output from blocking on a full pipe.
    hook.readToEnd(nullptr, &err);
    auto status = hook.waitFor(guard);
    if (!status) hook.kill();
    EXPECT_TRUE(status) << "the hook blocked for " << guard << " s";
    // A timeout leaves no status, so -1 fails this check too.
    EXPECT_EQ(status.value_or(-1), 0);
    EXPECT_EQ(err, "");
}

namespace {

platform::RunResult runHook(const std::string& via, const std::string& action, const std::string& input,
                            std::vector<std::string> env, double guard) {
    return platform::runToCompletion({.path = "/usr/bin/dash",
                                      .args = {"-c", "\"$0\" \"$1\" < \"$2\"", via, action, input},
                                      .err = platform::Output::Pipe,
                                      .extraEnv = std::move(env)},
                                     guard);
}

}  // namespace

platform::RunResult HookScriptFixture::hookResult(const std::string& action, const std::string& payload, double guard) {
    static int n = 0;
    // Each launching method has its own counter and file prefix, so their inputs never overwrite
    // one another.
    const std::string input = homeDir() + "/result-payload-" + std::to_string(++n);
    Files::writeAtomically(input, payload);
    // Makes no expectations itself; the caller judges status, stderr and timeout.
    return runHook(wrapper, action, input, {}, guard);
}

int HookScriptFixture::hookFrom(const std::string& action, const std::string& input, std::vector<std::string> env,
                                const std::string& via, double guard) {
    // An empty via selects the wrapper from SetUp.
    auto r = runHook(via.empty() ? wrapper : via, action, input, std::move(env), guard);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut) << "the hook blocked for " << guard << " s";
    EXPECT_EQ(r.err, "");
    return r.status;
}

std::string HookScriptFixture::homeDir() const { return Files::dirName(home()); }

std::string HookScriptFixture::active(const std::string& slug) const {
    return sourcesDir() + "/" + slug + "/active";
}

std::string HookScriptFixture::read(const std::string& path) const {
    // The marker lets a test tell an absent file from an empty one.
    return Files::read(path).value_or("(missing)");
}

std::string HookScriptFixture::payload(const std::string& session, const std::string& extra) const {
    // The extra text is spliced in before the closing brace, so it must bring its own leading
    // comma, as in ,"a":1.
    return R"({"session_id":")" + session + R"(","transcript_path":")" + home() + R"(/.claude/projects/p/)" +
           session + R"(.jsonl","cwd":"/Users/me/app")" + extra + "}";
}
