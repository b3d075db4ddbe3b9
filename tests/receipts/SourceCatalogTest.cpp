// Reading recipes: one table of recipe texts, then the folder listing.
#include "sources/SourceCatalog.h"

#include "platform/Files.h"
#include "sources/OpenFolder.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace Files = platform::Files;

// Makes the folder with any missing parents, so a caller may name one that does not exist yet,
// then puts the text there as source.json. The text is not checked, which lets the tests store
// broken recipes the same way as good ones.
void writeRecipe(const std::string& dir, const std::string& text) {
    Files::createDirectories(dir, 0700);
    Files::writeAtomically(Files::join(dir, "source.json"), text);
}

TEST(SourceCatalog, ReadsOneRecipe) {
    // One row per recipe text. A row that should not be found stops at `found`, and the defaults
    // fill the rest. For displayName, nullptr means the record has none, while "" means it has one
    // that is empty. The method falls back to the type: {"type":"reported"} alone gives method
    // "reported" and counts as reported, while "Reported" is copied as it stands and does not.
    struct Case {
        const char* what;
        const char* text;  // nullptr: no file at all
        bool found;
        const char* name = "";
        const char* type = "";
        const char* method = "";
        const char* displayName = nullptr;  // nullptr: absent
        bool reported = false;
    } cases[] = {
        {"no file", nullptr, false},
        {"not json", "{\"name\": ", false},
        {"top level array", R"([{"name":"A"}])", false},
        {"bare string", R"("A")", false},
        {"name missing", R"({"type":"reported"})", false},
        {"name not a string", R"({"name":7})", false},
        {"name only blanks", "{\"name\":\" \\n\\t \"}", false},
        {"only a name", R"({"name":"A"})", true, "A", "", "", nullptr, false},
        {"name keeps its blanks", R"({"name":"  A "})", true, "  A ", "", ""},
        {"method defaults to type", R"({"name":"A","type":"reported"})", true, "A", "reported", "reported", nullptr,
         true},
        {"method alone makes it reported", R"({"name":"A","method":"reported"})", true, "A", "", "reported",
         nullptr, true},
        {"type of wrong kind is empty", R"({"name":"A","type":3,"method":"file"})", true, "A", "", "file"},
        {"empty display name stays", R"({"name":"A","displayName":""})", true, "A", "", "", ""},
        {"display name not a string", R"({"name":"A","displayName":["x"]})", true, "A", "", "", nullptr},
        {"case matters", R"({"name":"A","type":"Reported"})", true, "A", "Reported", "Reported", nullptr, false},
        {"schema any value", R"({"schema":false,"name":"A","displayName":"Eh","type":"file"})", true, "A",
         "file", "file", "Eh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testenv::TempDir tmp;
        const std::string dir = tmp.file("my-tool");
        // Made for the row without text too, so that row tests an existing folder that lacks
        // source.json, not a missing folder.
        Files::createDirectories(dir, 0700);
        if (c.text) writeRecipe(dir, c.text);
        auto rec = SourceCatalog::record(dir);
        // ASSERT leaves the whole test on a mismatch, so past the next line `rec` holds a value
        // and may be dereferenced.
        ASSERT_EQ(rec.has_value(), c.found);
        if (!rec) continue;
        EXPECT_EQ(rec->name, c.name);
        EXPECT_EQ(rec->type, c.type);
        EXPECT_EQ(rec->method, c.method);
        EXPECT_EQ(rec->displayName.has_value(), c.displayName != nullptr);
        // Presence was compared above; the value is compared only when one is expected, since a
        // null pointer must not reach the string comparison.
        if (c.displayName) {
            EXPECT_EQ(*rec->displayName, c.displayName);
        }
        EXPECT_EQ(rec->isReported(), c.reported);
        // The slug comes from the folder's name, not from the recipe: every row found here is
        // named something other than "my-tool".
        EXPECT_EQ(rec->folderSlug, "my-tool");
        EXPECT_TRUE(rec->raw.is_object());
    }
}

// A recipe rewritten in place a moment after it was read (same size, perhaps the same times) is read
// afresh, by one folder or by the listing; so is one rewritten after it had settled and been kept.
TEST(SourceCatalog, ARecipeChangedSinceItsLastReadReadsAfresh) {
    testenv::TempDir tmp;
    const std::string dir = tmp.file("tool");
    const std::string path = dir + "/source.json";
    writeRecipe(dir, R"({"name":"AAAA"})");
    EXPECT_EQ(SourceCatalog::record(dir)->name, "AAAA");
    // Both texts are 15 bytes long, so the file's size cannot give the change away.
    testenv::rewriteInPlace(path, R"({"name":"BBBB"})");
    EXPECT_EQ(SourceCatalog::record(dir)->name, "BBBB");
    testenv::rewriteInPlace(path, R"({"name":"CCCC"})");
    // Must hold before [0] is used below; tmp is the listed directory and "tool" its only entry.
    ASSERT_EQ(SourceCatalog::records(tmp.path()).size(), 1u);
    EXPECT_EQ(SourceCatalog::records(tmp.path())[0].name, "CCCC");

    // Taken after the last rewrite, so once the clock is more than settleNs past it, the file's
    // last change is at least that old too.
    const long long written = FileVersion::wallNowNs();
    ASSERT_TRUE(testenv::waitFor([&] { return FileVersion::wallNowNs() > written + FileVersion::settleNs; }));
    EXPECT_EQ(SourceCatalog::record(dir)->name, "CCCC");  // kept from here on
    testenv::rewriteInPlace(path, R"({"name":"DDDD"})");
    EXPECT_EQ(SourceCatalog::record(dir)->name, "DDDD");
    testenv::rewriteInPlace(path, R"({"name":"EEEE"})");
    EXPECT_EQ(SourceCatalog::records(tmp.path())[0].name, "EEEE");
}

TEST(SourceCatalog, KeepsEveryKeyInRaw) {
    testenv::TempDir tmp;
    writeRecipe(tmp.file("t"), R"({"name":"T","type":"file","freshSecs":"10","extra":{"a":1}})");
    auto rec = SourceCatalog::record(tmp.file("t"));
    ASSERT_TRUE(rec);
    // A number written as a string stays a string here; the watcher then takes the default.
    EXPECT_TRUE(rec->raw["freshSecs"].is_string());
    EXPECT_EQ(rec->raw["extra"]["a"], 1);
}

// The recipe is read as receipts are: no link followed, nothing but a regular file, never blocking.
TEST(SourceCatalog, RecipeIsARegularFileInAFolderOfOurOwn) {
    testenv::TempDir tmp;
    writeRecipe(tmp.file("real"), R"({"name":"Real"})");
    // Both links lead to the valid recipe in "real", so an empty result below can only come from
    // the link itself, not from bad text.
    ASSERT_EQ(::symlink(tmp.file("real").c_str(), tmp.file("linked-folder").c_str()), 0);
    Files::createDirectories(tmp.file("linked-file"), 0700);
    ASSERT_EQ(::symlink(tmp.file("real/source.json").c_str(), tmp.file("linked-file/source.json").c_str()), 0);
    Files::createDirectories(tmp.file("fifo"), 0700);
    // Nobody writes to this FIFO, so a plain blocking open for reading would wait for a writer.
    ASSERT_EQ(::mkfifo(tmp.file("fifo/source.json").c_str(), 0600), 0);
    EXPECT_TRUE(SourceCatalog::record(tmp.file("real")));
    EXPECT_FALSE(SourceCatalog::record(tmp.file("linked-folder")));
    EXPECT_FALSE(SourceCatalog::record(tmp.file("linked-file")));

    std::optional<SourceRecord> fromFifo;
    EXPECT_TRUE(testenv::returnsWithin(
        5, [&] { fromFifo = SourceCatalog::record(tmp.file("fifo")); },
        [&] { testenv::releaseFifo(tmp.file("fifo/source.json")); }))
        << "reading a FIFO named source.json blocked";
    // It also starts out empty, so this says something only together with the check above that the
    // call returned.
    EXPECT_FALSE(fromFifo);
}

TEST(SourceCatalog, ListsVisibleSourceFoldersOnly) {
    testenv::TempHome home;
    const std::string dir = SourceCatalog::defaultDirectory();
    EXPECT_EQ(dir, home.home() + "/.tovrel/sources");
    EXPECT_TRUE(SourceCatalog::records().empty());  // missing folder

    writeRecipe(dir + "/a-tool", R"({"name":"Same"})");
    writeRecipe(dir + "/b-tool", R"({"name":"Same"})");  // duplicates are the caller's business
    // A valid recipe, so only the leading dot can keep it out of the listing.
    writeRecipe(dir + "/.hidden", R"({"name":"Hidden"})");
    writeRecipe(dir + "/broken", "not json");
    Files::createDirectories(dir + "/empty", 0700);
    // These lie directly in the sources directory and hold valid recipe text, so a listing that
    // took plain files for recipes would show them.
    for (const char* help : {"README.md", "SOURCE-TEMPLATE.json", "REPORTED-HOOK-EXAMPLE.md"})
        Files::writeAtomically(dir + "/" + help, R"({"name":"Help"})");

    auto recs = SourceCatalog::records();
    // Of the eight entries made above, only a-tool and b-tool remain.
    ASSERT_EQ(recs.size(), 2u);
    std::vector<std::string> slugs{recs[0].folderSlug, recs[1].folderSlug};
    // Sorted so that the test does not depend on the order of the listing; the name check below
    // needs no order, as both records are called "Same".
    std::sort(slugs.begin(), slugs.end());
    EXPECT_EQ(slugs, (std::vector<std::string>{"a-tool", "b-tool"}));
    EXPECT_EQ(recs[0].name, "Same");
    EXPECT_EQ(SourceCatalog::records(dir).size(), 2u);
}

}  // namespace
