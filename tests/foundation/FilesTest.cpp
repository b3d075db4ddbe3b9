/*
 * Exercises the file helpers on a real file system, inside a temporary folder that each fixture
 * test gets anew. Most tests set up files, links or folders, make one call and then look at
 * content, mode, type and the folder's listing, so stray files count as failures too. Path text
 * helpers are tested on strings alone. The atomic writes get the closest look: modes, links,
 * failures and writers killed halfway.
 */
#include "platform/Files.h"

#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform;

namespace {

class FilesTest : public ::testing::Test {
protected:
    // A narrow umask shows that the modes asked for are the modes that result.
    void SetUp() override { oldMask_ = ::umask(077); }
    // The umask belongs to the whole process, so leaving 077 in place would change the files made
    // by later tests.
    void TearDown() override { ::umask(oldMask_); }

    // Looks at the item itself, so a link is not mistaken for its target. If nothing is there,
    // value() throws and the test fails.
    mode_t modeOf(const std::string& path) { return Files::attributesNoFollow(path).value().mode; }

    testenv::TempDir dir_;
    mode_t oldMask_ = 0;
};

// Flushed or not (a write that is not flushed puts its file in place another way), the same.
TEST_F(FilesTest, AtomicWriteGivesNewFilesTheirModeAndKeepsTheModeOfReplacedOnes) {
    for (const bool durable : {true, false}) {
        SCOPED_TRACE(durable ? "durable" : "not flushed");
        const std::string f = dir_.file(durable ? "a.json" : "b.json");
        // Under the umask of 077 a plain create with 0644 would end up as 0600, so seeing 0644
        // proves that the mode is set explicitly.
        Files::writeAtomically(f, "one", 0644, true, durable);
        EXPECT_EQ(Files::read(f), "one");
        EXPECT_EQ(modeOf(f), 0644u);

        Files::setMode(f, 0755);
        // Two writes in a row, so that a file which is itself a replacement gets replaced. The
        // 0755 must survive both, although each asks for 0600.
        Files::writeAtomically(f, "two", 0600, true, durable);
        Files::writeAtomically(f, "three", 0600, true, durable);
        EXPECT_EQ(Files::read(f), "three");
        EXPECT_EQ(modeOf(f), 0755u);
        // Set-id bits do not carry over, as a write to the file itself would clear them.
        Files::setMode(f, 06755);
        Files::writeAtomically(f, "three", 0600, true, durable);
        EXPECT_EQ(modeOf(f), 0755u);
        // Nothing of the temporary files, nor of the replaced ones, stays behind.
        EXPECT_EQ(Files::list(dir_.path(), true).size(), durable ? 1u : 2u);
    }
    EXPECT_EQ(Files::list(dir_.path(), true), (std::vector<std::string>{"a.json", "b.json"}));
}

// Writers killed in the middle of their writes leave no temporary file behind, once the next
// write of the same file has run: the data goes to a file without a name, and whatever an earlier
// write left is taken away.
TEST_F(FilesTest, WritesCutShortLeaveNoTemporaryFiles) {
    const std::string f = dir_.file("settings.json");
    // Eight mebibytes make each write last long enough for the kill to land inside it.
    const std::string big(8 << 20, 'x');
    for (int round = 0; round < 12; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves only through _exit or the kill, so it never runs the fixture's cleanup
        // or the rest of the test run on the parent's behalf.
        if (child == 0) {
            for (;;) {
                // One byte goes out before each write, which lets the parent follow how far the
                // child has come.
                if (::write(ready[1], "w", 1) != 1) ::_exit(1);
                try {
                    Files::writeAtomically(f, big, 0600);
                } catch (...) {
                    ::_exit(1);
                }
            }
        }
        ::close(ready[1]);
        char c;
        // Killed as it begins its second write, in the middle of it.
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        // The second byte is sent only after the first write has returned, so the file already
        // exists and is now being replaced.
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ::close(ready[0]);
    }
    // A named temporary file of a live write is left alone.
    const std::string live = dir_.file(".settings.json.0123456789abcdef.tmp");
    int held = ::open(live.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(held, 0);
    // The lock is what tells a live temporary file from an abandoned one; the name is the same in
    // both cases.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    Files::writeAtomically(f, "after", 0600);
    EXPECT_EQ(Files::list(dir_.path(), true), (std::vector<std::string>{".settings.json.0123456789abcdef.tmp",
                                                                        "settings.json"}));
    ::close(held);
    // Closing the descriptor released the lock, so the same file now counts as a leftover and this
    // write removes it.
    Files::writeAtomically(f, "again", 0600);
    EXPECT_EQ(Files::list(dir_.path(), true), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(Files::read(f), "again");
}

// replaceAtomically gives the file exactly its mode, whatever stood at the path before.
TEST_F(FilesTest, ReplaceGivesTheModeAskedFor) {
    const std::string f = dir_.file("copy");
    Files::writeAtomically(f, "old", 0644);
    // Here writeAtomically would have kept the old 0644, which is wrong for content meant to be
    // private.
    Files::replaceAtomically(f, "private", 0600);
    EXPECT_EQ(modeOf(f), 0600u);
    EXPECT_EQ(Files::read(f), "private");
    // The link's target does not exist, so a write that followed the link would create it and be
    // noticed below.
    ASSERT_EQ(::symlink("elsewhere", dir_.file("link").c_str()), 0);
    Files::replaceAtomically(dir_.file("link"), "x", 0640);
    EXPECT_EQ(Files::attributesNoFollow(dir_.file("link"))->type, FileType::Regular);
    EXPECT_FALSE(Files::exists(dir_.file("elsewhere")));
    EXPECT_EQ(modeOf(dir_.file("link")), 0640u);
}

TEST_F(FilesTest, AtomicWriteThroughALinkReplacesTheTargetOrTheLink) {
    const std::string target = dir_.file("target");
    const std::string link = dir_.file("link");
    // The mode 0640 differs from both modes asked for later, so each check shows where the
    // resulting mode came from.
    Files::writeAtomically(target, "old", 0640);
    ASSERT_EQ(::symlink("target", link.c_str()), 0);  // relative, as users make them

    // The relative target has to be resolved from the link's own folder, not from the working
    // directory.
    Files::writeAtomically(link, "new", 0644, /*followLink=*/true);
    EXPECT_EQ(Files::attributesNoFollow(link)->type, FileType::Symlink);
    EXPECT_EQ(Files::read(target), "new");
    EXPECT_EQ(modeOf(target), 0640u);

    Files::writeAtomically(link, "own", 0600, /*followLink=*/false);
    EXPECT_EQ(Files::attributesNoFollow(link)->type, FileType::Regular);
    EXPECT_EQ(Files::read(link), "own");
    EXPECT_EQ(Files::read(target), "new");
    // The replaced link lends nothing of its target: the new file has the asked mode.
    EXPECT_EQ(modeOf(link), 0600u);
}

TEST_F(FilesTest, WriteFailuresThrowNamingThePathAndLeaveNothing) {
    const std::string f = dir_.file("missing/folder/x");
    try {
        Files::writeAtomically(f, "x");
        FAIL() << "no error";
    } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find(f), std::string::npos) << e.what();
        // The parent folders are missing, and a write does not create them; the system's error
        // code is passed on.
        EXPECT_EQ(e.error, ENOENT);
    }
    Files::createDirectories(dir_.file("d"));
    // A folder is never swapped for a file: the write throws and the folder stays.
    EXPECT_THROW(Files::writeAtomically(dir_.file("d"), "x"), FileError);
    EXPECT_TRUE(Files::isDirectory(dir_.file("d")));
}

TEST_F(FilesTest, AttributesWithAndWithoutFollowingLinks) {
    const std::string f = dir_.file("f");
    Files::writeAtomically(f, "12345");
    ASSERT_EQ(::symlink(f.c_str(), dir_.file("l").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", dir_.file("dangling").c_str()), 0);

    auto linkAttrs = Files::attributesNoFollow(dir_.file("l"));
    ASSERT_TRUE(linkAttrs);
    EXPECT_EQ(linkAttrs->type, FileType::Symlink);
    auto fileAttrs = Files::attributes(dir_.file("l"));
    ASSERT_TRUE(fileAttrs);
    EXPECT_EQ(fileAttrs->type, FileType::Regular);
    // Five is the length of the content; the link's own size would be the length of the path it
    // holds.
    EXPECT_EQ(fileAttrs->size, 5);
    EXPECT_EQ(fileAttrs->inode, Files::attributes(f)->inode);

    // A dangling link exists as an item, while attributes() follows it and finds nothing.
    EXPECT_TRUE(Files::exists(dir_.file("dangling")));
    EXPECT_FALSE(Files::attributes(dir_.file("dangling")));
    EXPECT_FALSE(Files::attributesNoFollow(dir_.file("none")));
    EXPECT_FALSE(Files::read(dir_.file("none")));

    // The tolerance leaves room for rounding a time this large in a double, yet a lost fraction of
    // 0.25 would fail.
    Files::setModificationTime(f, 1700000000.25);
    EXPECT_NEAR(Files::attributes(f)->modificationTime, 1700000000.25, 1e-6);
}

TEST_F(FilesTest, ListingIsSortedAndHidesDotNamesUnlessAsked) {
    // The order is by byte value, so the capital C comes before the small letters.
    for (const char* n : {"b", ".hidden", "a", "C"}) Files::writeAtomically(dir_.file(n), "");
    Files::createDirectories(dir_.file("sub"));
    EXPECT_EQ(Files::list(dir_.path()), (std::vector<std::string>{"C", "a", "b", "sub"}));
    EXPECT_EQ(Files::list(dir_.path(), true), (std::vector<std::string>{".hidden", "C", "a", "b", "sub"}));
    // A missing folder and a plain file both list as empty instead of throwing.
    EXPECT_TRUE(Files::list(dir_.file("none")).empty());
    EXPECT_TRUE(Files::list(dir_.file("a")).empty());
}

TEST_F(FilesTest, CreateDirectoriesGivesEveryNewLevelTheMode) {
    const std::string deep = dir_.file("x/y/z");
    Files::createDirectories(deep, 0700);
    Files::createDirectories(deep, 0755);  // already there: nothing changes
    for (const auto& p : {dir_.file("x"), dir_.file("x/y"), deep}) EXPECT_EQ(modeOf(p), 0700u) << p;
    // The umask would cut a plain mkdir with 0755 down to 0700, so this mode too must be set
    // explicitly.
    Files::createDirectories(dir_.file("open"), 0755);
    EXPECT_EQ(modeOf(dir_.file("open")), 0755u);
    Files::writeAtomically(dir_.file("file"), "");
    // A regular file stands where a folder is needed, which is an error, unlike a folder that
    // already exists.
    EXPECT_THROW(Files::createDirectories(dir_.file("file/sub")), FileError);
}

TEST_F(FilesTest, RemoveNeverFollowsLinks) {
    testenv::TempDir outside;
    Files::writeAtomically(outside.file("keep"), "precious");
    Files::createDirectories(dir_.file("tree/inner"));
    Files::writeAtomically(dir_.file("tree/inner/f"), "x");
    // A recursive removal that followed this link would empty the other folder.
    ASSERT_EQ(::symlink(outside.path().c_str(), dir_.file("tree/inner/toOutside").c_str()), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), dir_.file("top").c_str()), 0);

    Files::removeItem(dir_.file("tree"));
    Files::removeItem(dir_.file("top") + "/");  // the trailing slash must not reach through the link
    EXPECT_FALSE(Files::exists(dir_.file("tree")));
    EXPECT_FALSE(Files::exists(dir_.file("top")));
    EXPECT_EQ(Files::read(outside.file("keep")), "precious");
    // Removing what is not there counts as done.
    EXPECT_NO_THROW(Files::removeItem(dir_.file("never-was")));
}

TEST_F(FilesTest, ReadTailAndCopy) {
    const std::string f = dir_.file("log");
    Files::writeAtomically(f, "0123456789", 0640);
    // Asking for 4 of 10 bytes gives the last four, asking for more than there is gives the whole
    // file, and 0 gives an empty text.
    EXPECT_EQ(Files::readTail(f, 4), "6789");
    EXPECT_EQ(Files::readTail(f, 100), "0123456789");
    EXPECT_EQ(Files::readTail(f, 0), "");

    // No mode is passed: the copy takes 0640 from its source, even under the narrow umask.
    Files::copyFile(f, dir_.file("copy"));
    EXPECT_EQ(Files::read(dir_.file("copy")), "0123456789");
    EXPECT_EQ(modeOf(dir_.file("copy")), 0640u);
    EXPECT_THROW(Files::copyFile(dir_.file("none"), dir_.file("copy2")), FileError);
}

TEST(FilePaths, TextHelpers) {
    struct Case {
        const char* path;
        const char* normal;
        const char* dir;
        const char* base;
    } cases[] = {
        {"/a/b/c", "/a/b/c", "/a/b", "c"},
        {"/a//b/./c/", "/a/b/c", "/a//b/.", "c"},
        {"/a/b/../../..", "/", "/a/b/../..", ".."},
        {"a/../../b", "../b", "a/../..", "b"},
        {"./x", "x", ".", "x"},
        {"x", "x", ".", "x"},
        {"/", "/", "/", "/"},
        {"~/.tovrel/../.tovrel", "~/.tovrel", "~/.tovrel/..", ".tovrel"},
        {"a/..", ".", "a", ".."},
    };
    // In a/../../b the first .. cancels a and the second has nothing left to cancel, so it stays
    // and gives ../b; above the root it is dropped instead. The folder and base names are cut from
    // the text as written, which is why /a//b/./c/ keeps its doubled slash and dot in /a//b/. as
    // the folder.
    for (const auto& c : cases) {
        EXPECT_EQ(Files::normalize(c.path), c.normal) << c.path;
        EXPECT_EQ(Files::dirName(c.path), c.dir) << c.path;
        EXPECT_EQ(Files::baseName(c.path), c.base) << c.path;
    }
    EXPECT_EQ(Files::join("/a", "b"), "/a/b");
    // Exactly one slash joins the parts, however many they bring, and an empty first part adds
    // none, so the result stays relative.
    EXPECT_EQ(Files::join("/a/", "/b"), "/a/b");
    EXPECT_EQ(Files::join("", "b"), "b");
}

TEST_F(FilesTest, RealPathResolvesLinksAndNeedsEverythingToExist) {
    Files::createDirectories(dir_.file("real"));
    ASSERT_EQ(::symlink("real", dir_.file("alias").c_str()), 0);
    // The temporary folder may itself lie behind a link, so its resolved path is the base to
    // compare with.
    auto base = Files::realPath(dir_.path());
    ASSERT_TRUE(base);
    // The alias leads to real, .. goes back to the base, and the second alias leads to real again.
    EXPECT_EQ(Files::realPath(dir_.file("alias/../alias")), *base + "/real");
    EXPECT_FALSE(Files::realPath(dir_.file("alias/none")));
}

TEST(FilesHome, HomeIsTheEnvironmentsHome) {
    // The expected path comes from this object, which has to stay alive while the home folder is
    // looked up.
    testenv::TempHome home;
    EXPECT_EQ(Files::homeDirectory(), home.home());
}

}  // namespace
