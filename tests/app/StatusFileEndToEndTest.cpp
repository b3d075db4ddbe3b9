// build/bin/Tovrel writing its status file on a disk that fills: ~/.tovrel is a small file system of
// the test's own (a tmpfs, which needs root to mount), filled up while Tovrel keeps the Mac awake.
// A script that reads the file must never find a state that no longer holds.

#include "platform/Files.h"
#include "platform/Json.h"
#include "sim/PowerState.h"
#include "sim/SimulatedMac.h"
#include "tests/app/support/AppProcess.h"
#include "tests/app/support/UiTestEnv.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace {

namespace Files = platform::Files;
using platform::Json;

// A tmpfs of `size` mounted at `path` for the object's lifetime.
class SmallFileSystem {
public:
    SmallFileSystem(const std::string& path, const char* size) : path_(path) {
        Files::createDirectories(path, 0700);
        mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, (std::string("mode=0700,size=") + size).c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

    // Writes a file `name` until the file system has no room left; answers whether it filled.
    bool fill(const std::string& name) const {
        const int fd = ::open((path_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        const bool full = errno == ENOSPC;
        ::close(fd);
        return full;
    }

private:
    std::string path_;
    bool mounted_ = false;
};

class StatusFileEndToEndAsRoot : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim::installSimulatedMac(); }

    std::string statusPath() const { return home.home() + "/.tovrel/status.json"; }
    std::optional<Json> statusFile() const {
        const auto bytes = Files::read(statusPath());
        return bytes ? platform::parseJson(*bytes) : std::nullopt;
    }
    // Tovrel holds the Mac, as the simulated Mac sees it.
    bool holds(bool held) const {
        const Json machine = uitest::simmacStatus();
        return (sim::assertionsHeldBy(machine, app->pid()) == 3) == held && machine.value("wouldSleep", held) == !held;
    }

    testenv::TempHome home;
    std::unique_ptr<SmallFileSystem> disk;
    std::unique_ptr<apptest::AppProcess> app;
};

// The disk fills while On, then Off: the file that said On goes, with a line on standard error, and
// once there is room it says Off. (Removing the file frees room, which a later write of the same
// size may take: so the file may come back at once, saying Off; either is so.)
TEST_F(StatusFileEndToEndAsRoot, AFullDiskLeavesNoStaleStateAndTheFileComesBack) {
    TOVREL_NEEDS_ROOT("only root mounts the small file system that fills");
    disk = std::make_unique<SmallFileSystem>(home.home() + "/.tovrel", "1m");
    ASSERT_TRUE(disk->mounted()) << std::strerror(errno);
    app = std::make_unique<apptest::AppProcess>(home.dir() + "/stderr.txt");
    ASSERT_TRUE(testenv::waitFor([&] { return statusFile() && statusFile()->contains("active"); }, 30)) << app->stderrText();

    ::kill(app->pid(), SIGUSR1);
    ASSERT_TRUE(testenv::waitFor([&] { return holds(true) && statusFile() && (*statusFile())["active"] == true; }, 20))
        << app->stderrText();
    ASSERT_TRUE(disk->fill("filler"));

    ::kill(app->pid(), SIGUSR2);
    ASSERT_TRUE(testenv::waitFor([&] { return holds(false); }, 20));
    EXPECT_TRUE(testenv::waitFor([&] { return !statusFile() || (*statusFile())["active"] == false; }, 20))
        << "it still says " << Files::read(statusPath()).value_or("");
    const std::string line = "[Tovrel] Could not write ~/.tovrel/status.json (No space left on device): removed it "
                             "until it can be written again, so that it shows no state that no longer holds\n";
    EXPECT_TRUE(testenv::waitFor([&] { return app->stderrText().find(line) != std::string::npos; }, 20))
        << app->stderrText();

    // Room again: the file is written anew, with nothing else changing, and says what holds.
    Files::removeItem(home.home() + "/.tovrel/filler");
    EXPECT_TRUE(testenv::waitFor([&] { return statusFile().has_value(); }, 30)) << app->stderrText();
    const Json file = statusFile().value_or(Json::object());
    EXPECT_EQ(file["active"], false) << file.dump();
    EXPECT_EQ(file["mode"], "off") << file.dump();
}

}  // namespace
