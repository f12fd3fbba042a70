#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace orv {

class AppHandle;

// The work folder of one transcription: "orvendale-whisper-<uuid>" in this user's private temporary folder.
// Owns the folder: destruction removes it with everything in it (errors ignored).
class TranscriptionWorkdir {
 public:
  explicit TranscriptionWorkdir(std::filesystem::path folder);
  TranscriptionWorkdir(TranscriptionWorkdir&& other) noexcept;
  TranscriptionWorkdir& operator=(TranscriptionWorkdir&&) = delete;
  TranscriptionWorkdir(TranscriptionWorkdir const&) = delete;
  ~TranscriptionWorkdir();

  std::filesystem::path const& folder() const { return folder_; }
  std::filesystem::path audio_path() const { return folder_ / "audio.wav"; }
  // The Whisper program writes the transcript to this path with ".txt" added.
  std::filesystem::path transcript_base() const { return folder_ / "transcript"; }

 private:
  std::filesystem::path folder_;
};

// "<$TMPDIR or /tmp>/Orvendale-<uid>": a 0700 folder of this user, made where missing; empty when it is not
// a real folder of this user (a link, another owner).
std::filesystem::path private_temporary_folder();

// One exclusive mkdir (0700) in `parent` (default: private_temporary_folder()); "无法创建本地转写工作区".
Result<TranscriptionWorkdir> prepare_transcription_workdir(std::optional<std::filesystem::path> parent = std::nullopt);

// Where the Whisper program and its model are looked for.
struct WhisperLocations {
  std::filesystem::path executable_dir;  // the running program's folder (empty: unknown)
  std::filesystem::path resource_dir;    // the application's resources (empty: unresolved)
  std::filesystem::path dev_dir;         // the build's development folder (empty in release builds)
};

struct WhisperRunLimits {
  std::chrono::milliseconds poll_interval{100};
  std::chrono::milliseconds time_limit{1'800'000};
};

// The first bytes of the program's error output that are kept (the rest is read and dropped).
inline constexpr std::size_t kWhisperStderrKeptBytes = 16'384;

// Runs the Whisper program on one WAV file and answers the trimmed transcript or one fixed text.
Result<std::string> run_whisper(WhisperLocations const& locations, std::filesystem::path const& wav_path,
                                std::filesystem::path const& transcript_base, std::atomic<bool> const& cancel,
                                WhisperRunLimits const& limits = {});

// The build's development folder (empty in release builds).
std::filesystem::path whisper_dev_dir();

// run_whisper with this program's locations: its executable's folder, the app's resource folder and the
// build's development folder.
Result<std::string> run_local_whisper(AppHandle& app, std::filesystem::path const& wav_path,
                                      std::filesystem::path const& transcript_base, std::atomic<bool> const& cancel);

}  // namespace orv
