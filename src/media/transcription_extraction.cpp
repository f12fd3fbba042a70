/*
 * Passes a transcription's video file or in-memory clip on to the general audio extraction,
 * returning its status unchanged.
 */
#include "media/transcription_extraction.h"

#include <vector>

#include "media/audio_extraction.h"

namespace orv {

Status extract_video_to_wav(std::filesystem::path const& video, std::string_view clip_kind,
                            std::filesystem::path const& wav, std::atomic<bool> const& cancel) {
  return extract_video_file_to_wav(video, clip_kind, wav, cancel);
}

Status extract_clip_to_wav(std::span<std::uint8_t const> clip, std::string_view clip_kind,
                           std::filesystem::path const& wav, std::atomic<bool> const& cancel) {
  // The span only borrows the clip, so its bytes are copied into a vector for the call.
  return extract_audio_bytes_to_wav(std::vector<std::uint8_t>(clip.begin(), clip.end()), clip_kind, wav, cancel);
}

}  // namespace orv
