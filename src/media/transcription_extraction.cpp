#include "media/transcription_extraction.h"

namespace orv {

// The audio extraction is not part of the program yet: until it is, a transcription ends here.
Status extract_video_to_wav(std::filesystem::path const&, std::string_view, std::filesystem::path const&,
                            std::atomic<bool> const&) {
  return fail("本地音频提取尚未实现");
}

Status extract_clip_to_wav(std::span<std::uint8_t const>, std::string_view, std::filesystem::path const&,
                           std::atomic<bool> const&) {
  return fail("本地音频提取尚未实现");
}

}  // namespace orv
