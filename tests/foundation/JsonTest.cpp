// The JSON writer's layouts are compared byte for byte by their readers (a recipe is rewritten
// when its bytes differ, a hook file is recognised by its whole text), so they are pinned here as
// golden texts.

#include "platform/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using platform::Json;
using platform::JsonStyle;
using platform::parseJson;
using platform::writeJson;

namespace {

// The two switches are independent: pretty picks the layout, escapeSlashes picks between \/ and /
// inside strings. The string a/b is therefore written "a\/b" under the first two styles and "a/b"
// under kPrettyPlain.
const JsonStyle kCompact{.pretty = false, .escapeSlashes = true};
const JsonStyle kPretty{.pretty = true, .escapeSlashes = true};
const JsonStyle kPrettyPlain{.pretty = true, .escapeSlashes = false};

// A failed parse is recorded as a non-fatal failure and a default Json is handed back, so the
// calling test goes on without dereferencing an empty result.
Json parsed(const char* text) {
    auto v = parseJson(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Json();
}

TEST(JsonWriter, RecipeLayoutIsPrettySortedWithEscapedSlashesAndNoFinalNewline) {
    // The keys go in unsorted and must come out in alphabetical order, so the expected text pins
    // the sorting as well as the spacing around each colon.
    Json recipe = {{"schema", "app.gettovrel.activity-source.v1"}, {"name", "Claude"}, {"displayName", "Claude"},
                   {"type", "reported"}, {"method", "reported"}};
    EXPECT_EQ(writeJson(recipe, kPretty),
              "{\n"
              "  \"displayName\" : \"Claude\",\n"
              "  \"method\" : \"reported\",\n"
              "  \"name\" : \"Claude\",\n"
              "  \"schema\" : \"app.gettovrel.activity-source.v1\",\n"
              "  \"type\" : \"reported\"\n"
              "}");

    // 45.0 is a floating-point value, yet it is written as 45, while 2.5 keeps its fraction. Each
    // slash of the path is escaped, so ~/.lmstudio becomes ~\/.lmstudio.
    Json observed = {{"name", "LM Studio"}, {"path", "~/.lmstudio/server-logs/*/*.log"}, {"freshSecs", 45.0},
                     {"minCpu", 2.5}};
    EXPECT_EQ(writeJson(observed, kPretty),
              "{\n"
              "  \"freshSecs\" : 45,\n"
              "  \"minCpu\" : 2.5,\n"
              "  \"name\" : \"LM Studio\",\n"
              "  \"path\" : \"~\\/.lmstudio\\/server-logs\\/*\\/*.log\"\n"
              "}");
}

TEST(JsonWriter, NestedPrettyLayoutWithPlainSlashesAndEmptyContainers) {
    Json hooks = parsed(R"({"version":1,"hooks":{"Stop":[{"type":"command","command":"/home/u/.tovrel/bin/x stop"}],
        "Empty":[],"None":{}},"list":[1,[2,3],[]]})");
    // An empty container still takes three lines: the opening bracket, a line with nothing on it,
    // not even indentation, and the closing bracket at the container's own depth. Each level adds
    // two blanks, and sorting applies at every level, so Empty and None come before Stop.
    EXPECT_EQ(writeJson(hooks, kPrettyPlain),
              "{\n"
              "  \"hooks\" : {\n"
              "    \"Empty\" : [\n"
              "\n"
              "    ],\n"
              "    \"None\" : {\n"
              "\n"
              "    },\n"
              "    \"Stop\" : [\n"
              "      {\n"
              "        \"command\" : \"/home/u/.tovrel/bin/x stop\",\n"
              "        \"type\" : \"command\"\n"
              "      }\n"
              "    ]\n"
              "  },\n"
              "  \"list\" : [\n"
              "    1,\n"
              "    [\n"
              "      2,\n"
              "      3\n"
              "    ],\n"
              "    [\n"
              "\n"
              "    ]\n"
              "  ],\n"
              "  \"version\" : 1\n"
              "}");
    EXPECT_EQ(writeJson(Json::array(), kPretty), "[\n\n]");
    EXPECT_EQ(writeJson(Json::object(), kPretty), "{\n\n}");
}

TEST(JsonWriter, CompactLayout) {
    Json status = parsed(R"({"sources":[{"label":"Terminal · ~/app","working":true}],"active":false,"n":3,"x":null})");
    EXPECT_EQ(writeJson(status, kCompact),
              R"({"active":false,"n":3,"sources":[{"label":"Terminal · ~\/app","working":true}],"x":null})");
    EXPECT_EQ(writeJson(Json::array(), kCompact), "[]");
    EXPECT_EQ(writeJson(Json::object(), kCompact), "{}");
    // A bare string is a complete document too. The style is spelled out here because none of the
    // constants joins the compact layout with plain slashes.
    EXPECT_EQ(writeJson(Json("a/b"), {.pretty = false, .escapeSlashes = false}), R"("a/b")");
}

TEST(JsonWriter, NumbersAndStrings) {
    struct Case {
        Json value;
        const char* text;
    } cases[] = {
        {Json(0), "0"},
        {Json(-12), "-12"},
        {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Json(8.0), "8"},
        {Json(-0.5), "-0.5"},
        {Json(0.1), "0.1"},
        {Json(1.0 / 3), "0.3333333333333333"},
        {Json(2.5e-7), "2.5e-07"},
        {Json(1e300), "1e+300"},
        {Json(true), "true"},
        {Json(nullptr), "null"},
        {Json("q\"b\\s/"), R"("q\"b\\s\/")"},
        {Json("\b\f\n\r\t\x01\x1f\x7f"), "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
        {Json("\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\xA6\x86"), "\"\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\xA6\x86\""},
    };
    for (const auto& c : cases) EXPECT_EQ(writeJson(c.value, kCompact), c.text) << c.text;
}

TEST(JsonWriter, RefusesWhatJsonCannotHold) {
    // JSON has no spelling for NaN or infinity, so the writer throws instead of putting something
    // else in their place, also when the number sits inside an object or array.
    EXPECT_THROW(writeJson(Json{{"x", std::nan("")}}), std::invalid_argument);
    EXPECT_THROW(writeJson(Json::array({std::numeric_limits<double>::infinity()})), std::invalid_argument);
    // Strings have to be valid UTF-8. The byte 0xFF never occurs in it, and ED A0 80 on the next
    // line would encode the surrogate U+D800, which UTF-8 forbids.
    EXPECT_THROW(writeJson(Json("bad \xFF byte")), std::invalid_argument);
    EXPECT_THROW(writeJson(Json("surrogate \xED\xA0\x80")), std::invalid_argument);
}

TEST(JsonParser, KeepsKindsApartAndLargeIntegersExact) {
    Json v = parsed(R"({"i":8,"d":8.0,"b":true,"n":1,"big":18446744073709551615,"neg":-9223372036854775808,
                        "s":"a\/b\u00e9","e":1e2})");
    EXPECT_TRUE(v["i"].is_number_integer());
    // The spelling decides the kind: 8.0 equals 8 in value but is kept as a float because of its
    // point, and 1e2 is one because of its exponent.
    EXPECT_TRUE(v["d"].is_number_float());
    EXPECT_TRUE(v["b"].is_boolean());
    EXPECT_FALSE(v["n"].is_boolean());
    EXPECT_TRUE(v["e"].is_number_float());
    // Both limits need all 64 bits of an integer type; a double, with 53 bits of precision, could
    // not hold this one exactly.
    EXPECT_EQ(v["big"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(v["neg"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(v["s"].get<std::string>(), "a/b\xC3\xA9");
    // What is written reads back as the same value, kinds included.
    for (JsonStyle style : {kCompact, kPretty, kPrettyPlain}) EXPECT_EQ(parsed(writeJson(v, style).c_str()), v);
}

// A document read to be changed in part and written back keeps the text of every number that the
// writer would not reproduce; the others stay ordinary numbers.
TEST(JsonParser, KeepingNumbersWritesThemBackAsRead) {
    // raw is true when writing the parsed value would not give the same text back: 1.50 would lose
    // its final zero, and the 30-digit integer fits no 64-bit type. 0.1 and 2.5e-07 are already in
    // the writer's own form and stay numbers.
    struct Case {
        const char* text;
        bool raw;
    } cases[] = {
        {"123456789012345678901234567890", true}, {"-98765432109876543210", true}, {"1.50", true},
        {"1e2", true}, {"1E+2", true}, {"-0.0", true}, {"0.1", false}, {"42", false},
        {"-7", false}, {"18446744073709551615", false}, {"2.5e-07", false}, {"0.5", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The number is placed once in an array and once in a nested object, so it has to be kept
        // in both. For 42 the text is {"a":[42],"b":{"c":42}}, already compact and sorted, which
        // is why the output can be compared with it directly.
        const std::string doc = std::string("{\"a\":[") + c.text + "],\"b\":{\"c\":" + c.text + "}}";
        auto v = platform::parseJsonKeepingNumbers(doc);
        ASSERT_TRUE(v);
        EXPECT_EQ(platform::isRawNumber((*v)["a"][0]), c.raw);
        // A raw number does not count as a JSON number, so code reading such a document must
        // expect is_number() to be false where a number stood in the text.
        EXPECT_EQ((*v)["a"][0].is_number(), !c.raw);
        EXPECT_EQ(writeJson(*v, kCompact), doc);
        EXPECT_EQ(*v, *platform::parseJsonKeepingNumbers(doc)) << "equal when read twice";
    }
    // Keeping the text does not loosen the grammar: a point needs a digit after it, and nesting is
    // still bounded.
    EXPECT_FALSE(platform::parseJsonKeepingNumbers("{\"a\": 1.}"));
    EXPECT_FALSE(platform::parseJsonKeepingNumbers(std::string(600, '[') + std::string(600, ']')));
    // The last of two equal keys wins, and where nothing has to be kept raw the result equals that
    // of parseJson.
    EXPECT_EQ(platform::parseJsonKeepingNumbers("{\"k\":1,\"k\":2}"), parseJson("{\"k\":2}"));
}

TEST(JsonParser, MalformedTextGivesNothing) {
    // A text is refused as a whole, with no partial value: a complete value followed by anything
    // but blanks, as in {} x, fails just like a trailing comma or a leading zero.
    const char* cases[] = {"", "   ", "{", "[1,]", "{\"a\":1,}", "nul", "{} x", "{'a':1}", "\"\xFF\"", "[1] // c",
                           "{\"a\" 1}", "01"};
    for (const char* text : cases) EXPECT_FALSE(parseJson(text)) << text;
}

TEST(JsonParser, DeepNestingIsRefusedRatherThanExhaustingTheStack) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // 512 levels is the deepest nesting accepted and 513 the first refused. Writing the result
    // back shows that the writer copes with the same depth.
    auto deepest = parseJson(nested(512));
    ASSERT_TRUE(deepest);
    EXPECT_EQ(writeJson(*deepest), nested(512));
    EXPECT_FALSE(parseJson(nested(513)));
    EXPECT_FALSE(parseJson(nested(200000)));
    // Brackets inside strings are text, not nesting.
    EXPECT_TRUE(parseJson("[\"" + std::string(2000, '[') + "\\\"\"]"));
}

}  // namespace
