#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace orv {

class AppHandle;

// The largest voice clip a call may send (25 MiB, inclusive).
inline constexpr std::size_t kMaxAudioClipBytes = 26'214'400;

// "wav", "webm", "m4a", "mp4", "mov" or "ogg" from a media type (parameters ignored, trimmed, ASCII
// lower-cased); "当前录音格式不受支持" for any other.
Result<std::string> classify_audio_clip(std::string_view media_type);

// The steps of one transcription after the checks: the audio extraction into the work folder's WAV file,
// and the Whisper run on it. Injectable, so the commands' paths can be exercised alone.
struct TranscriptionSteps {
  std::function<Status(std::filesystem::path const& video, std::string_view clip_kind,
                       std::filesystem::path const& wav, std::atomic<bool> const& cancel)>
      extract_file;
  std::function<Status(std::span<std::uint8_t const> clip, std::string_view clip_kind,
                       std::filesystem::path const& wav, std::atomic<bool> const& cancel)>
      extract_bytes;
  std::function<Result<std::string>(std::filesystem::path const& wav, std::filesystem::path const& transcript_base,
                                    std::atomic<bool> const& cancel)>
      whisper;
  // Where the per-call work folders go; empty: this user's private temporary folder.
  std::filesystem::path workdir_parent;
};

// The program's steps: its audio extraction and run_local_whisper with the app's folders.
TranscriptionSteps local_transcription_steps(AppHandle& app);

Result<std::string> transcribe_registered_video(TranscriptionSteps const& steps, std::filesystem::path const& path,
                                                std::string_view media_type, std::atomic<bool> const& cancel);
// The clip checks in order (empty, size, media type, content), then as a registered video.
Result<std::string> transcribe_audio_clip(TranscriptionSteps const& steps, std::span<std::uint8_t const> clip,
                                          std::string_view media_type, std::atomic<bool> const& cancel);

}  // namespace orv
