#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "support/result.h"

namespace orv {

// The audio extraction (audio_extraction.h) as a transcription calls it: a video file or a recorded clip of
// `clip_kind` into a 16 kHz mono 16-bit WAV file at `wav`, polling `cancel`.
Status extract_video_to_wav(std::filesystem::path const& video, std::string_view clip_kind,
                            std::filesystem::path const& wav, std::atomic<bool> const& cancel);
Status extract_clip_to_wav(std::span<std::uint8_t const> clip, std::string_view clip_kind,
                           std::filesystem::path const& wav, std::atomic<bool> const& cancel);

}  // namespace orv
