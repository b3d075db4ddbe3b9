// A folder held open: its listing tells an empty folder from one that can no longer be listed, so
// no caller keeps an empty list for a folder it could not read.
#include "sources/OpenFolder.h"

#include "platform/Files.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

namespace Files = platform::Files;

TEST(OpenFolder, AListingThatFailsIsNoEmptyListing) {
    testenv::TempDir dir;
    const std::string path = dir.file("active");
    Files::createDirectories(path, 0700);
    auto folder = OpenFolder::openToList(path, /*refuseLink=*/true);
    ASSERT_TRUE(folder);
    auto empty = folder->entries(/*includeHidden=*/true);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    Files::writeAtomically(path + "/s1", "active\n");
    Files::writeAtomically(path + "/.hidden", "");
    auto listed = folder->entries(/*includeHidden=*/false);
    ASSERT_TRUE(listed) << "listed again from its start";
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "s1");
    EXPECT_EQ((*listed)[0].type, platform::FileType::Regular);

    // Removed while held open: the folder can no longer be read.
    Files::removeItem(path);
    EXPECT_FALSE(folder->entries(/*includeHidden=*/true).has_value());
}

}  // namespace
