#include "skills/archive_library.h"

#include <string>

#include <gtest/gtest.h>

namespace orv {
namespace {

// Reading packages through the loaded library is what skill_package_test does; here only the loading.
TEST(ArchiveLibrary, LoadsAtFirstUseAndNamesWhatIsMissing) {
  ASSERT_TRUE(archive_library_status()) << archive_library_status().error();
  struct Case {
    std::string library;
    std::string error_start;
  };
  Case const cases[] = {
      {"libarchive-absent.so.13", "本机 libarchive 不可用：libarchive-absent.so.13："},
      {"libc.so.6", "本机 libarchive 不可用：libc.so.6：缺少函数 archive_read_new"},
  };
  for (Case const& c : cases) {
    auto const failed = load_archive_library_for_testing(c.library);
    ASSERT_FALSE(failed) << c.library;
    EXPECT_TRUE(failed.error().starts_with(c.error_start)) << failed.error();
  }
}

}  // namespace
}  // namespace orv
