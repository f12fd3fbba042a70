#include "support/data_folder_lock.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

TEST(DataFolderLock, OneHolderAtATimeAndTheSecondIsToldWho) {
  testing::TempDir temp;
  auto const folder = temp.path() / "new" / "data";
  {
    auto held = lock_data_folder(folder);
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(data_folder_lock_holder(folder), ::getpid());
    // Another open of the lock file conflicts like another process does.
    EXPECT_EQ(lock_data_folder(folder).error(),
              "the data folder " + folder.string() + " is in use by another process (pid " + std::to_string(::getpid()) + ")");
  }
  // Released with its holder; a lock file left behind by a killed process is no obstacle.
  EXPECT_TRUE(lock_data_folder(folder));

  for (char const* unreadable : {"", "12x", "-3", "99999999999999999999999999999999999"}) {
    temp.write("new/data/orvendale.lock", unreadable);
    EXPECT_EQ(data_folder_lock_holder(folder), std::nullopt) << unreadable;
  }
  auto const file = temp.write("plain-file", "x");
  EXPECT_FALSE(lock_data_folder(file / "data"));
}

}  // namespace
}  // namespace orv
