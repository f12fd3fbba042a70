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

  temp.write("new/data/orvendale.lock", "not a pid");
  EXPECT_EQ(data_folder_lock_holder(folder), std::nullopt);
  auto const file = temp.write("plain-file", "x");
  EXPECT_FALSE(lock_data_folder(file / "data"));
}

TEST(DataFolderLock, PidTexts) {
  struct {
    std::string_view text;
    std::optional<long> pid;
  } const cases[] = {
      {"4242\n", 4242}, {"4242", 4242}, {"", std::nullopt}, {"\n", std::nullopt}, {"12x", std::nullopt},
      {"-3", std::nullopt}, {"0", std::nullopt}, {"12\n\n", std::nullopt}, {" 12", std::nullopt},
      {"99999999999999999999999999999999999", std::nullopt},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(parse_lock_holder(c.text), c.pid) << c.text;
  }
}

}  // namespace
}  // namespace orv
