// Semantic colours by name with their light and dark values, fixed colours, and the fallback of an
// unknown name.

#include "platform/ui/AttributedString.h"
#include "platform/ui/Color.h"

#include <gtest/gtest.h>

using namespace ui;

namespace {

// Checks colour and styled-text values directly, with no window or controller: each test builds
// them through static factories and compares what they report. A semantic colour goes from factory
// to name and back through the lookup, then is resolved once per appearance. The other tests take
// the lookup's miss path and the joining of text runs.
TEST(ColorModelTest, SemanticColoursResolvePerAppearance) {
    struct Case {
        Color color;
        std::string name;
        bool lightIsDark;  // drawn dark on the light appearance (a label), or a hue of its own
    } cases[] = {
        {Color::labelColor(), "label", true},
        {Color::secondaryLabelColor(), "secondaryLabel", true},
        {Color::tertiaryLabelColor(), "tertiaryLabel", true},
        {Color::separatorColor(), "separator", true},
        {Color::systemGreenColor(), "systemGreen", false},
        {Color::systemOrangeColor(), "systemOrange", false},
        {Color::systemBlueColor(), "systemBlue", false},
        {Color::systemGrayColor(), "systemGray", false},
        {Color::systemRedColor(), "systemRed", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.color.name(), c.name);
        EXPECT_EQ(Color::named(c.name), c.color) << c.name;
        EXPECT_TRUE(Color::isKnownName(c.name));
        const Rgba light = c.color.resolved(Appearance::aqua), dark = c.color.resolved(Appearance::darkAqua);
        EXPECT_NE(light, dark) << c.name << " has one value for both appearances";
        // The three channels are summed, so black gives 0 and white 3: below 0.1 is nearly black,
        // above 2.9 nearly white. Hues only have to differ between appearances.
        if (c.lightIsDark) {
            EXPECT_LT(light.red + light.green + light.blue, 0.1) << c.name;
            EXPECT_GT(dark.red + dark.green + dark.blue, 2.9) << c.name;
        }
    }
    // The label colours fade in order.
    EXPECT_GT(Color::labelColor().resolved(Appearance::aqua).alpha, Color::secondaryLabelColor().resolved(Appearance::aqua).alpha);
    EXPECT_GT(Color::secondaryLabelColor().resolved(Appearance::aqua).alpha,
              Color::tertiaryLabelColor().resolved(Appearance::aqua).alpha);
    const Color fixed = Color::rgba(0.2, 0.4, 0.6);
    EXPECT_FALSE(fixed.isSemantic());
    EXPECT_EQ(fixed.resolved(Appearance::aqua), fixed.resolved(Appearance::darkAqua));
}

TEST(ColorModelTest, AnUnknownNameFallsBackToTheLabelColourWithOneLogLine) {
    ::testing::internal::CaptureStderr();
    // The lookup has to run inside the capture, since the log line is written during this call.
    // The later isKnownName call falls outside it and cannot affect the exact match.
    const Color c = Color::named("chartreuse");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(c, Color::labelColor());
    EXPECT_FALSE(Color::isKnownName("chartreuse"));
    EXPECT_EQ(err, "[Tovrel] unknown colour \"chartreuse\"; drawing it in the label colour\n");
}

TEST(ColorModelTest, AttributedStringsKeepTheirRunsAndDropEmptyOnes) {
    AttributedString s;
    s.append("●  ", Font::menuFont(0), Color::systemGreenColor()).append("").append("On");
    // Three appends leave two runs because the empty one adds none. This must stop the test on
    // failure, as runs 0 and 1 are indexed below.
    ASSERT_EQ(s.runs().size(), 2u);
    EXPECT_EQ(s.string(), "●  On");
    // Size 0 asks for the default: menuFontSize here, systemFontSize for the system font.
    EXPECT_EQ(s.runs()[0].font->pointSize(), Font::menuFontSize);
    EXPECT_FALSE(s.runs()[1].color);
    EXPECT_EQ(Font::systemFont(0).pointSize(), Font::systemFontSize);
}

}  // namespace
