#include "media/ffmpeg_library.h"

#include <string>

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(FfmpegLibrary, LoadsTheBuiltAgainstVersionAndNamesWhatIsMissing) {
  auto const loaded = ffmpeg_functions();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_NE((*loaded)->avformat_open_input, nullptr);
  EXPECT_EQ(ffmpeg_functions().value(), *loaded);  // loaded once

  struct Case {
    std::string FfmpegLibraryNames::* library;
    std::string replacement;
    std::string error_start;
  };
  Case const cases[] = {
      {&FfmpegLibraryNames::avcodec, "libavcodec-absent.so.0", "本机 FFmpeg 不可用：libavcodec-absent.so.0："},
      // A library that opens but lacks the functions (another major version's ABI would be refused the same way).
      {&FfmpegLibraryNames::avutil, "libc.so.6", "本机 FFmpeg 不可用：libc.so.6：缺少函数 av_malloc"},
  };
  for (Case const& c : cases) {
    FfmpegLibraryNames names = ffmpeg_library_names();
    names.*c.library = c.replacement;
    auto const failed = load_ffmpeg_functions(names);
    ASSERT_FALSE(failed) << c.replacement;
    EXPECT_TRUE(failed.error().starts_with(c.error_start)) << failed.error();
  }
}

}  // namespace
}  // namespace orv
