// The icon dump: eighteen PNG files, one line per file written, and the rules for its shared
// folder: a folder that is a link or someone else's is refused, and a link planted under a file's
// name is replaced, never written through.

#include "duck/IconRenderer.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "tests/duck/support/DuckTestSupport.h"

#include <QImage>

#include <gtest/gtest.h>

#include <sys/stat.h>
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

TEST_F(IconDumpTest, FolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
    Files::createDirectories(folder(), 0777);
    ::chmod(folder().c_str(), 0777);
    ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
    ducktest::StderrCapture err;
    IconRenderer::dumpToFolder(folder());
    EXPECT_TRUE(list(folder(), true).empty());
    EXPECT_EQ(err.text(), "[IconDump] refusing " + folder() + ": it belongs to another user\n");
}

TEST_F(IconDumpTest, FolderThatCannotBeMadeWritesNothingAndReturns) {
    Files::writeAtomically(dir_.file("plain"), "not a folder\n");
    ducktest::StderrCapture err;
    IconRenderer::dumpToFolder(dir_.file("plain") + "/icons");
    EXPECT_EQ(err.text(), "");
}

// The program's own switch: present (even empty) means dump and exit 0 before anything else.
TEST(IconDumpSwitch, TovrelWritesTheFramesAndExits) {
    auto shared = Files::attributesNoFollow(IconRenderer::dumpFolder);
    if (shared && shared->owner != ::geteuid())
        GTEST_SKIP() << IconRenderer::dumpFolder << " belongs to another user, so the dump refuses it";
    testenv::TempHome home;
    const double started = static_cast<double>(::time(nullptr)) - 1;
    platform::ProcessSpec spec{.path = testenv::binPath("Tovrel"), .args = {}};
    spec.err = platform::Output::Pipe;
    spec.extraEnv = {"TOVREL_DUMPICONS="};
    platform::RunResult r = platform::runToCompletion(spec, 60.0);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(countLines(r.err, "[IconDump] wrote /tmp/tovrel-icons/duck-"), 18) << r.err;
    for (const std::string& name : expectedNames()) {
        auto attrs = Files::attributesNoFollow(std::string(IconRenderer::dumpFolder) + "/" + name);
        ASSERT_TRUE(attrs) << name;
        EXPECT_EQ(attrs->type, platform::FileType::Regular);
        EXPECT_GE(attrs->modificationTime, started) << name;
    }
}

}  // namespace
