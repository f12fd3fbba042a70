#include "media/opus_library.h"

#include <string>

#include <gtest/gtest.h>

namespace orv {
namespace {

// Decoding through the loaded library is what the audio extraction tests do; here only the loading.
TEST(OpusLibrary, LoadsAtFirstUseAndNamesWhatIsMissing) {
  ASSERT_TRUE(opus_library_status()) << opus_library_status().error();
  struct Case {
    std::string library;
    std::string error_start;
  };
  Case const cases[] = {
      {"libopus-absent.so.0", "本机 libopus 不可用：libopus-absent.so.0："},
      {"libc.so.6", "本机 libopus 不可用：libc.so.6：缺少函数 opus_decoder_create"},
  };
  for (Case const& c : cases) {
    auto const failed = load_opus_library_for_testing(c.library);
    ASSERT_FALSE(failed) << c.library;
    EXPECT_TRUE(failed.error().starts_with(c.error_start)) << failed.error();
  }
}

}  // namespace
}  // namespace orv
