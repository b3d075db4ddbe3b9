// The generated OpenCode plug-in, loaded by Node as the tool would load it, with its hooks fired
// against a wrapper that records each call: which state word, which session, which process, what
// it was told on standard input; and that it never throws into the tool.

#include "sources/ActivitySourceHookInstaller.h"
#include "tests/hooks/support/HookTestEnv.h"

#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Text.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>

namespace {

namespace H = ActivitySourceHookInstaller;
namespace Files = platform::Files;
using hooktest::HookTestEnv;

std::optional<std::string> findNode() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (auto a = Files::attributes(dir + "/node"); a && a->type == platform::FileType::Regular) return dir + "/node";
    return std::nullopt;
}

// Fires the plug-in's hooks in a fixed order on a clock of its own, so the throttle is tested
// without waiting. Node exits only once every child it started has finished.
constexpr const char* kHarness = R"JS(
import { pathToFileURL } from "node:url";
const [pluginPath] = process.argv.slice(2);
let now = 1000000;
Date.now = () => now;
const mod = await import(pathToFileURL(pluginPath).href);
console.log("exports=" + Object.keys(mod).join(","));
console.log("pid=" + process.pid);
const hooks = await mod.Tovrel({ directory: "/work/my project" });
console.log("hooks=" + Object.keys(hooks).sort().join(","));
const fire = (type, properties) => hooks.event({ event: { type, properties } });
await fire("session.created", { info: { id: "s1" } });
await fire("session.idle", { sessionId: "s2" });
await fire("session.created", { info: { sessionID: "only-info" } });
await fire("message.updated", { info: { id: "msg_1", sessionID: "m1" } });
now += 14999;
await fire("message.part.updated", { sessionID: "m2" });
now += 1;
await fire("message.part.updated", { sessionID: "m3" });
await fire("file.edited", { sessionID: "x" });
await hooks.event({});
await hooks.event(undefined);
await hooks["tool.execute.before"]({ tool: "bash", sessionID: "t1" });
await hooks["tool.execute.after"](undefined);
await fire("session.deleted", { sessionID: "s1" });
console.log("done");
)JS";

class OpenCodePlugin : public ::testing::Test {
protected:
    HookTestEnv env;
    const BundledSource& opencode = hooktest::row("OpenCode");
    std::optional<std::string> node = findNode();
    std::string log = env.path("calls.log");

    void SetUp() override {
        if (!node) GTEST_SKIP() << "node is not installed";
        H::installSource(opencode, H::scriptDestURL(), H::configURL(opencode));
        env.write("harness.mjs", kHarness);
    }

    void recordCalls() {
        // One line per call, written in one append so that concurrent calls do not interleave.
        env.write(".tovrel/bin/tovrel-source-hook-opencode.sh",
                  "#!/bin/sh\n"
                  "input=$(cat)\n"
                  "printf '%s|%s|%s|%s\\n' \"$1\" \"${TOVREL_SESSION_ID-unset}\" \"$TOVREL_SOURCE_PID\" \"$input\" >> " +
                      H::shellQuote(log) + "\n",
                  0755);
    }

    platform::RunResult runHarness() {
        return platform::runToCompletion({.path = *node,
                                          .args = {"--experimental-detect-module", "--no-warnings",
                                                   env.path("harness.mjs"), H::configURL(opencode)},
                                          .out = platform::Output::Pipe,
                                          .err = platform::Output::Pipe},
                                         60.0);
    }
};

TEST_F(OpenCodePlugin, ReportsEachEventThroughTheWrapper) {
    recordCalls();
    auto run = runHarness();
    ASSERT_TRUE(run.started);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("exports=Tovrel\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("hooks=event,tool.execute.after,tool.execute.before\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("done\n"), std::string::npos) << run.out;
    const auto pidAt = run.out.find("pid=");
    ASSERT_NE(pidAt, std::string::npos);
    const std::string pid = run.out.substr(pidAt + 4, run.out.find('\n', pidAt) - pidAt - 4);

    auto lines = platform::Text::splitLines(env.read("calls.log"));
    std::sort(lines.begin(), lines.end());
    const std::string tail = "|" + pid + "|{\"cwd\":\"/work/my project\"}";
    std::vector<std::string> expected = {
        "active|m1" + tail,     // the first message event reports its session's id, not the message's
        "active|m3" + tail,     // 15000 ms later; the one in between was throttled
        "stop|s1" + tail,
        "tool-begin|t1" + tail,
        "tool-end|unset" + tail,  // no input, no session id in the environment
        "waiting|s1" + tail,
        "waiting|s2" + tail,
        "waiting|unset" + tail,   // info.sessionID is not used for session events
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

TEST_F(OpenCodePlugin, AMissingWrapperNeverBreaksTheTool) {
    Files::removeItem(H::wrapperURL(opencode, H::scriptDestURL()));
    auto run = runHarness();
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("done\n"), std::string::npos) << run.out << run.err;
}

TEST_F(OpenCodePlugin, TextIsRecognisedAndCarriesTheWrapperPathEscaped) {
    EXPECT_TRUE(H::isHookInstalled("OpenCode"));
    const std::string text = env.read(".config/opencode/plugins/tovrel.js");
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("const WRAPPER = " + H::jsStringLiteral(H::wrapperURL(opencode, H::scriptDestURL())) + ";"),
              std::string::npos);
    EXPECT_NE(text.find("import { execFile } from \"node:child_process\";"), std::string::npos);
    size_t imports = 0;
    for (const auto& line : platform::Text::splitLines(text)) imports += line.rfind("import ", 0) == 0;
    EXPECT_EQ(imports, 1u);

    const std::string odd = "/tmp/a \"quoted\\\" dir/tovrel-source-hook.sh";
    EXPECT_NE(H::pluginContents(opencode, odd).find("\"/tmp/a \\\"quoted\\\\\\\" dir/tovrel-source-hook-opencode.sh\""),
              std::string::npos);
}

}  // namespace
