// The icon dump: eighteen PNG files, one line per file written, and the rules for its shared
// folder: a folder that is a link or someone else's is refused, and a link planted under a file's
// name is replaced, never written through.

#include "duck/IconRenderer.h"
#include "platform/Files.h"
#include "tests/duck/support/DuckTestSupport.h"

#include <QImage>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::Files::list;
namespace Files = platform::Files;

const char* kVariants[] = {"on", "off", "walk-L", "walk-R", "blink", "zzz0", "zzz1", "zzz2", "tween"};

std::vector<std::string> expectedNames() {
    std::vector<std::string> names;
    for (const char* v : kVariants)
        for (int px : {22, 88}) names.push_back(std::string("duck-") + v + "-" + std::to_string(px) + ".png");
    std::sort(names.begin(), names.end());
    return names;
}

int countLines(const std::string& text, const std::string& prefix) {
    int n = 0;
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) ++n;
    return n;
}

class IconDumpTest : public ::testing::Test {
protected:
    std::string folder() const { return dir_.file("icons"); }
    ducktest::SkinStore store_;
    testenv::TempDir dir_;
};

TEST_F(IconDumpTest, WritesEveryFrameAtBothSizes) {
    store_.choose("rubber");
    ducktest::StderrCapture err;
    IconRenderer::dumpToFolder(folder());
    EXPECT_EQ(list(folder(), true), expectedNames()) << "no temporary file is left behind";
    const std::string log = err.text();
    EXPECT_EQ(countLines(log, "[IconDump] wrote "), 18);
    EXPECT_NE(log.find("[IconDump] wrote " + folder() + "/duck-walk-L-88.png\n"), std::string::npos);

    for (const std::string& name : expectedNames()) {
        QImage img(QString::fromStdString(folder() + "/" + name), "PNG");
        ASSERT_FALSE(img.isNull()) << name;
        const int px = name.find("-88.") != std::string::npos ? 88 : 22;
        EXPECT_EQ(img.size(), QSize(px, px)) << name;
    }
    // The chosen skin is drawn, and the sleeping frames differ from the standing ones.
    QImage on(QString::fromStdString(folder() + "/duck-on-88.png"));
    QImage off(QString::fromStdString(folder() + "/duck-off-88.png"));
    EXPECT_TRUE(ducktest::near(ducktest::colourAt(on, {200, 212}, 4), 255, 140, 26));
    EXPECT_TRUE(ducktest::near(ducktest::colourAt(off, {70, 424}, 4), 255, 214, 51));
    EXPECT_EQ(ducktest::colourAt(on, {70, 424}, 4).alpha(), 0);
}

TEST_F(IconDumpTest, PlantedLinkIsReplacedNotFollowed) {
    Files::createDirectories(folder(), 0755);
    const std::string victim = dir_.file("victim");
    Files::writeAtomically(victim, "precious\n");
    ASSERT_EQ(::symlink(victim.c_str(), (folder() + "/duck-on-22.png").c_str()), 0);
    IconRenderer::dumpToFolder(folder());
    EXPECT_EQ(Files::read(victim), "precious\n");
    auto attrs = Files::attributesNoFollow(folder() + "/duck-on-22.png");
    ASSERT_TRUE(attrs);
    EXPECT_EQ(attrs->type, platform::FileType::Regular);
    EXPECT_FALSE(QImage(QString::fromStdString(folder() + "/duck-on-22.png")).isNull());
}

TEST_F(IconDumpTest, FolderThatIsALinkIsRefused) {
    const std::string elsewhere = dir_.file("elsewhere");
    Files::createDirectories(elsewhere, 0755);
    ASSERT_EQ(::symlink(elsewhere.c_str(), folder().c_str()), 0);
    ducktest::StderrCapture err;
    IconRenderer::dumpToFolder(folder());
    EXPECT_TRUE(list(elsewhere, true).empty());
    EXPECT_EQ(err.text(), "[IconDump] refusing " + folder() + ": it is a symbolic link\n");
}

// Giving a folder to another user takes root.
class IconDumpAsRoot : public IconDumpTest {};

TEST_F(IconDumpAsRoot, FolderOfAnotherUserIsRefused) {
    TOVREL_NEEDS_ROOT("only root can give the folder to another user");
    Files::createDirectories(folder(), 0777);
    ::chmod(folder().c_str(), 0777);
    ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
    ducktest::StderrCapture err;
    IconRenderer::dumpToFolder(folder());
    EXPECT_TRUE(list(folder(), true).empty());
    EXPECT_EQ(err.text(), "[IconDump] refusing " + folder() + ": it belongs to another user\n");
}

TEST_F(IconDumpTest, MissingParentFoldersAreMade) {
    const std::string deep = dir_.file("a/b/icons");
    ducktest::StderrCapture err;
    IconRenderer::dumpToFolder(deep);
    EXPECT_EQ(list(deep, true), expectedNames());
    EXPECT_EQ(countLines(err.text(), "[IconDump] wrote " + deep + "/duck-"), 18);
}

TEST_F(IconDumpTest, FolderThatCannotBeMadeWritesNothingAndReturns) {
    Files::writeAtomically(dir_.file("plain"), "not a folder\n");
    ducktest::StderrCapture err;
    IconRenderer::dumpToFolder(dir_.file("plain") + "/icons");
    EXPECT_EQ(err.text(), "");
}

// Runs `program` with `extraEnv` in a mount namespace of its own whose /tmp is `privateTmp`, so that
// what it writes to its fixed folder under /tmp lands in the test's folder. Returns the exit status
// (77: this machine does not let the test make the namespace) and standard error.
int runWithPrivateTmp(const std::string& program, const std::string& privateTmp, const char* extraEnv,
                      std::string* err) {
    // Opened before /tmp is covered: the build tree itself may lie under /tmp.
    const int programFd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    if (programFd < 0) return -1;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeFds[1], 2);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(privateTmp.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(77);
        ::putenv(const_cast<char*>(extraEnv));
        char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
        ::fexecve(programFd, argv, environ);
        ::_exit(127);
    }
    ::close(programFd);
    ::close(pipeFds[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) err->append(buf, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The program's own switch: present (even empty) means dump and exit 0 before anything else. It
// writes to the machine-wide folder, so it runs with a /tmp of the test's own.
TEST(IconDumpSwitchAsRoot, TovrelWritesTheFramesAndExits) {
    TOVREL_NEEDS_ROOT("only root can give the program a /tmp of its own");
    testenv::TempDir tmp;
    std::string err;
    const int status = runWithPrivateTmp(testenv::binPath("Tovrel"), tmp.path(), "TOVREL_DUMPICONS=", &err);
    if (status == 77) GTEST_SKIP() << "cannot give the program a /tmp of its own here: " << err;
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(countLines(err, "[IconDump] wrote /tmp/tovrel-icons/duck-"), 18) << err;
    EXPECT_EQ(list(tmp.file("tovrel-icons"), true), expectedNames());
}

}  // namespace
