// Code identity on this platform: the identity record built into an executable, and when the
// executable's file makes it valid. The reader must fail closed on anything odd.

#include "platform/ProcessCodePolicy.h"
#include "platform/Files.h"
#include "sim/SimCodeIdentity.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace record = platform::CodeIdentityRecord;

// The loader's injection variables are recognised by name, whatever their value; others pass.
TEST(CodeIdentity, InjectionVariablesAreKnownByTheirNames) {
    // Each entry is a whole environment string. The name must match exactly and in the same case,
    // up to an equals sign that has to be there, so an empty value still counts as setting the
    // variable.
    struct Case {
        const char* entry;
        bool sets;
    } cases[] = {
        {"LD_PRELOAD=/tmp/inject.so", true},
        {"LD_AUDIT=/tmp/audit.so", true},
        {"LD_LIBRARY_PATH=/opt/lib", true},
        {"LD_PRELOAD=", true},
        {"LD_PRELOAD", false},  // no value at all: not an assignment
        {"LD_PRELOADED=1", false},
        {"XLD_PRELOAD=1", false},
        {"ld_preload=/tmp/inject.so", false},
        {"LD_BIND_NOW=1", false},
        {"PATH=/usr/bin", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(record::setsInjectionVariable(c.entry), c.sets);
    }
    EXPECT_TRUE(record::runsAsBuilt(::getpid())) << "this test runs without them, untraced";
    // The number lies above the largest process id Linux hands out, so it cannot meet a running
    // process by chance.
    EXPECT_FALSE(record::runsAsBuilt(999999999)) << "no such process";
}

// An installed start keeps what says who and where its user is and how to draw, never a variable
// that names code to load or a folder of tools, whatever its value.
TEST(CodeIdentity, AnInstalledStartKeepsOnlyVariablesThatNameNoCode) {
    // Near misses show that a shared beginning decides nothing: QT_QPA_PLATFORM is kept but
    // QT_QPA_PLATFORM_PLUGIN_PATH is dropped, TOVREL_TEST is kept but TOVREL_BIN_DIR is dropped,
    // and HOMEX does not pass as HOME.
    struct Case {
        const char* entry;
        bool kept;
    } cases[] = {
        {"HOME=/home/u", true},
        {"PATH=/usr/bin:/bin", true},
        {"DISPLAY=:0", true},
        {"LC_ALL=C.UTF-8", true},
        {"QT_QPA_PLATFORM=offscreen", true},
        {"SIMMAC_ROOT=/tmp/m", true},
        {"TOVREL_TEST=", true},
        {"TOVREL_BIN_DIR=/home/u/tools", false},
        {"QT_PLUGIN_PATH=/home/u/plugins", false},
        {"QT_QPA_PLATFORM_PLUGIN_PATH=/home/u/plugins", false},
        {"QML2_IMPORT_PATH=/home/u/qml", false},
        {"QT_STYLE_OVERRIDE=mine", false},
        {"GCONV_PATH=/home/u/gconv", false},
        {"LD_PRELOAD=/home/u/inject.so", false},
        {"HOMEX=/home/u", false},
        {"HOME", false},  // no value at all: not an assignment
        {"=HOME", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(record::keptInInstalledStart(c.entry), c.kept);
    }
}

// The two executables differ in identifier but share one team. TOVREL_TEAM_ID is fixed when this
// test is compiled, so test and executables must be built with the same value.
TEST(CodeIdentityAsRoot, TheBuiltExecutablesCarryTheirIdentifiersAndTheBuildsTeam) {
    TOVREL_NEEDS_ROOT("only an executable owned by root has a valid code identity");
    const auto app = record::validIdentityOfFile(testenv::binPath("Tovrel"));
    // This stops the test when there is no identity, since the lines below dereference the
    // optional.
    ASSERT_TRUE(app);
    EXPECT_EQ(app->identifier, "app.gettovrel");
    EXPECT_EQ(app->team, TOVREL_TEAM_ID);
    const auto daemon = record::validIdentityOfFile(testenv::binPath("app.gettovrel.helper"));
    ASSERT_TRUE(daemon);
    EXPECT_EQ(daemon->identifier, "app.gettovrel.helper");
    EXPECT_EQ(daemon->team, TOVREL_TEAM_ID);
}

// Each round spoils one thing in a fresh copy of a valid executable, so a refusal can be put down
// to that one change. The unspoiled copy proves that copying alone does not cost the identity.
TEST(CodeIdentityAsRoot, AFileThatOthersCouldHaveWrittenOrWithoutARecordHasNoValidIdentity) {
    TOVREL_NEEDS_ROOT("only an executable owned by root has a valid code identity");
    testenv::TempDir dir;
    const std::string original = testenv::binPath("Tovrel");
    struct Case {
        const char* name;
        // Null marks the one case that must stay valid; the check in the loop derives its expected
        // result from this.
        std::function<void(const std::string& copy)> spoil;
    };
    // Against the starting mode 0755, 0775 adds only the group's write bit and 0757 only the
    // others' write bit. The plain text file has root-style mode 0755 and record-like lines, so it
    // must fail for not being an executable.
    const Case cases[] = {
        {"a faithful copy stays valid", nullptr},
        {"group-writable", [](const std::string& f) { ::chmod(f.c_str(), 0775); }},
        {"writable by others", [](const std::string& f) { ::chmod(f.c_str(), 0757); }},
        {"owned by another user", [](const std::string& f) { ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0); }},
        {"cut short before its section table",
         [](const std::string& f) { ASSERT_EQ(::truncate(f.c_str(), 4096), 0); }},
        {"not an executable at all",
         [](const std::string& f) { platform::Files::writeAtomically(f, "identifier=app.gettovrel\nteam=T\n", 0755); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string copy = dir.file("copy");
        // The mode is set explicitly after the copy, so every case starts from 0755 and a
        // spoiler's chmod is the only difference.
        platform::Files::copyFile(original, copy);
        ::chmod(copy.c_str(), 0755);
        // The spoiler runs after the chmod, which would otherwise undo the cases that change the
        // mode.
        if (c.spoil) c.spoil(copy);
        EXPECT_EQ(record::validIdentityOfFile(copy).has_value(), c.spoil == nullptr);
        // The rounds share one path, so the copy is removed before the next round makes its own.
        platform::Files::removeItem(copy);
    }
    EXPECT_FALSE(record::validIdentityOfFile("/bin/true")) << "no record";
    EXPECT_FALSE(record::validIdentityOfFile(dir.file("missing")));
}

// A record is exactly one identifier line and one team line, each ended by a newline. Only the
// team may be empty; a repeated, missing or unknown key refuses the whole text.
TEST(CodeIdentity, RecordTextIsTakenOnlyWhenUnambiguous) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Texts with NUL bytes need an explicit length, because a plain literal would end at the first
    // one. Here 25 bytes of identifier line, 11 of team line and 2 after them make 38. NUL padding
    // after the record is accepted, but the same length ending in "x" is refused.
    const Case cases[] = {
        {std::string("identifier=app.gettovrel\nteam=TEAM1\n\0\0", 38), true},
        {"identifier=app.gettovrel\nteam=\n", true},  // a build without a team
        {"identifier=app.gettovrel\nteam=A\nidentifier=app.gettovrel\nteam=B\n", false},
        {"identifier=app.gettovrel\n", false},
        {"identifier=\nteam=TEAM1\n", false},
        {"identifier=app.gettovrel\nteam=TEAM1", false},
        {"identifier=app.gettovrel\nteam=TEAM1\nextra=1\n", false},
        {std::string("identifier=app.gettovrel\nteam=TEAM1\n\0x", 38), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(record::detail::parseRecord(c.text).has_value(), c.valid);
    }
}

// The first two checks ask about this same process, once by its id and once as the caller's own.
// It is running, so only the lack of a record can make them fail.
TEST(CodeIdentity, AProcessWithoutARecordOrNoLongerThereHasNoSignature) {
    sim::SimCodeIdentity identity;
    EXPECT_FALSE(identity.validSignature(::getpid())) << "this test binary carries no record";
    EXPECT_FALSE(identity.ownSignature());
    EXPECT_FALSE(identity.validSignature(999999999)) << "no such process";
}

}  // namespace
