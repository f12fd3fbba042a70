#include "skills/archive_library.h"
#include "skills/zip_library.h"

#include <string>

#include <gtest/gtest.h>

namespace orv {
namespace {

// Reading packages and archives through the loaded libraries is what skill_package_test and the zip import
// tests do; here only the loading, of libarchive and libzip.
TEST(ArchiveLibrary, LoadsAtFirstUseAndNamesWhatIsMissing) {
  ASSERT_TRUE(archive_library_status()) << archive_library_status().error();
  ASSERT_TRUE(zip_library_status()) << zip_library_status().error();
  struct Case {
    Status (*load)(std::string const&);
    std::string library;
    std::string error_start;
  };
  Case const cases[] = {
      {load_archive_library_for_testing, "libarchive-absent.so.13", "本机 libarchive 不可用：libarchive-absent.so.13："},
      {load_archive_library_for_testing, "libc.so.6", "本机 libarchive 不可用：libc.so.6：缺少函数 archive_read_new"},
      {load_zip_library_for_testing, "libzip-absent.so.4", "本机 libzip 不可用：libzip-absent.so.4："},
      {load_zip_library_for_testing, "libc.so.6", "本机 libzip 不可用：libc.so.6：缺少函数 zip_fdopen"},
  };
  for (Case const& c : cases) {
    auto const failed = c.load(c.library);
    ASSERT_FALSE(failed) << c.library;
    EXPECT_TRUE(failed.error().starts_with(c.error_start)) << failed.error();
  }
}

}  // namespace
}  // namespace orv
