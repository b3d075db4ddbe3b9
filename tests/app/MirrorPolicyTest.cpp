// Mirroring the virtual display onto the built-in panel on the simulated Mac: when two modes count
// as the same, the retry budget shared by every kind of failure, and the veto with its reasons.

#include "tests/app/support/ScreenFixture.h"

namespace {

using platform::Json;

class MirrorPolicyTest : public apptest::ScreenTest {};

TEST_F(MirrorPolicyTest, ModesMatchTable) {
    using T = apptest::OpenController::ModeTriple;
    struct Case {
        T a, b;
        bool match;
    } cases[] = {
        {{3024, 1964, 120}, {3024, 1964, 120}, true},  {{3024, 1964, 120}, {2704, 1964, 120}, false},
        {{3024, 1964, 120}, {3024, 1756, 120}, false}, {{3024, 1964, 60}, {3024, 1964, 60.9}, true},
        {{3024, 1964, 60}, {3024, 1964, 61}, false},   {{3024, 1964, 59}, {3024, 1964, 60}, false},
        {{3024, 1964, 0}, {3024, 1964, 120}, true},    {{3024, 1964, 120}, {3024, 1964, 0}, true},
        {{3024, 1964, 59.94}, {3024, 1964, 60}, true},
    };
    for (const Case& k : cases)
        EXPECT_EQ(apptest::OpenController::modesMatch(k.a, k.b), k.match)
            << k.a.width << "x" << k.a.height << "@" << k.a.refresh << " vs " << k.b.width << "x" << k.b.height << "@"
            << k.b.refresh;
}

// Every kind of failure counts against one budget: five attempts are retried, each with the next
// settled pass, and the sixth failure in a row gives mirroring up.
TEST_F(MirrorPolicyTest, FiveFailedAttemptsAreRetriedAndTheSixthVetoes) {
    start();
    simmac({"displays", "fail", "begin"});
    c().engage();
    const std::vector<std::string> faults = {"mirror", "complete", "begin", "mirror", "complete"};
    for (size_t i = 0; i <= faults.size(); ++i) {
        std::string err = stderrOf([&] { settle(); });
        if (i < faults.size()) {
            EXPECT_EQ(c().mirrorRetries, static_cast<std::int64_t>(i + 1));
            EXPECT_TRUE(c().screenPolicyReapply) << "the next attempt comes with the next settled pass";
            EXPECT_EQ(err.find("vetoed"), std::string::npos) << err;
            simmac({"displays", "fail", faults[i]});
        } else {
            EXPECT_NE(err.find("[Tovrel] DisplayMirror: vetoed — mirror call kept failing; falling back to backlight-0\n"),
                      std::string::npos)
                << err;
        }
    }
    EXPECT_TRUE(c().mirrorVetoed);
    EXPECT_FALSE(phantom()) << "with the panel active a vetoed engagement keeps no virtual display";
    ASSERT_TRUE(c().topologyYankWatch);
    EXPECT_EQ(c().topologyYankWatch->event, "phantom teardown");

    // The veto lasts for the engagement; the next one tries again.
    c().disengage();
    engageSettled();
    EXPECT_FALSE(c().mirrorVetoed);
    EXPECT_EQ(c().mirrorRetries, 0);
    EXPECT_TRUE(mirrored());
}

TEST_F(MirrorPolicyTest, ASuccessResetsTheBudget) {
    start();
    simmac({"displays", "fail", "begin"});
    c().engage();
    settle();
    EXPECT_EQ(c().mirrorRetries, 1);
    advance(5);
    EXPECT_EQ(c().mirrorRetries, 0);
    EXPECT_TRUE(mirrored());

    // Already mirrored: no mirror call (an armed fault would make one fail), the budget is reset.
    c().mirrorRetries = 3;
    simmac({"displays", "fail", "begin"});
    c().reconcileMirror();
    EXPECT_EQ(c().mirrorRetries, 0);
    EXPECT_EQ(sim::Machine::read()["displays"]["armed"].value("configuration", ""), "begin");
}

// The four reasons, each at the attempt that exhausts the budget (a changed resolution at once).
TEST_F(MirrorPolicyTest, VetoReasons) {
    struct Case {
        const char* reason;
        std::int64_t retriesBefore;
        std::function<void()> stage;
    } cases[] = {
        {"mirroring changed the built-in's resolution", 0,
         [] { simmac({"displays", "shift", "1352x878", "configuration"}); }},
        {"phantom never appeared in display list", 5,
         // Gone behind the stack's back: the stack still holds it.
         [] { editDisplays([](Json& d) { d["virtual"] = Json::array(); }); }},
        {"built-in mode unreadable at establishment", 5,
         // A current mode of sizes no display can have reads as no mode.
         [] { editDisplays([](Json& d) { d["builtin"]["modes"][0]["pixelWidth"] = std::int64_t{1} << 40; }); }},
        {"mirror call kept failing", 5, [] { simmac({"displays", "fail", "mirror"}); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.reason);
        relaunch();
        freshMac();
        start();
        c().engage();  // the virtual display is up, the first pass not run yet
        ASSERT_TRUE(phantom());
        k.stage();
        c().mirrorRetries = k.retriesBefore;
        const std::string err = stderrOf([&] { c().reapplyScreenPolicy(); });
        EXPECT_NE(err.find(std::string("[Tovrel] DisplayMirror: vetoed — ") + k.reason +
                           "; falling back to backlight-0\n"),
                  std::string::npos)
            << err;
        EXPECT_TRUE(c().mirrorVetoed);
        EXPECT_FALSE(c().stack.snapshot().virtualDisplay);
        EXPECT_FALSE(phantom());
    }
}

}  // namespace
