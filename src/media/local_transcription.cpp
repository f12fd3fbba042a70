/*
 * Turns an uploaded audio clip or a registered video into text. Two commands register the caller's
 * id and run their work as a blocking job; a third cancels by the same id. The job checks the
 * media type, extracts a WAV file into a work folder of its own and runs Whisper on that file.
 * Extraction and Whisper come in as replaceable functions, and both receive the same cancel flag.
 */
#include "media/local_transcription.h"

#include <memory>

#include "media/commands.gen.h"
#include "media/transcription_cancellations.h"
#include "media/transcription_extraction.h"
#include "media/video_sources.h"
#include "media/whisper_runner.h"
#include "support/text.h"
#include "support/thread_pool.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// Compares the clip's leading bytes with the declared kind. A clip too short for its signature
// does not match, and neither does an unknown kind.
bool has_signature(std::string_view kind, std::span<std::uint8_t const> clip) {
  auto text_at = [&](std::size_t offset, std::string_view expected) {
    return clip.size() >= offset + expected.size() &&
           std::equal(expected.begin(), expected.end(), clip.begin() + static_cast<std::ptrdiff_t>(offset),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
  };
  if (kind == "webm") return text_at(0, "\x1a\x45\xdf\xa3");
  if (kind == "mp4" || kind == "m4a" || kind == "mov") return clip.size() >= 12 && text_at(4, "ftyp");
  if (kind == "ogg") return text_at(0, "OggS");
  if (kind == "wav") return clip.size() >= 12 && text_at(0, "RIFF") && text_at(8, "WAVE");
  return false;
}

// The work folder goes with its record when this returns, whatever the outcome.
template <typename Extract>
Result<std::string> transcribe_in_workdir(TranscriptionSteps const& steps, Extract const& extract,
                                          std::atomic<bool> const& cancel) {
  auto workdir = ORV_TRY(prepare_transcription_workdir(
      steps.workdir_parent.empty() ? std::nullopt : std::optional<fs::path>(steps.workdir_parent)));
  // A failed extraction returns here, so Whisper does not start without its input.
  ORV_TRY(extract(workdir.audio_path()));
  return steps.whisper(workdir.audio_path(), workdir.transcript_base(), cancel);
}

// One blocking job that keeps its registration until the work has returned; a job that fails as a whole
// answers `job_failure` and the runtime's description.
Result<Json> run_transcription_job(std::string_view job_failure, TranscriptionRegistration registration,
                                   std::function<Result<std::string>(std::atomic<bool> const&)> work) {
  auto held = std::make_shared<TranscriptionRegistration>(std::move(registration));
  // The outer Result tells whether the job itself ran, the inner one what the work answered. Only
  // an outer failure gets the `job_failure` prefix; an inner error reaches the caller unchanged.
  auto outcome = run_blocking<Result<std::string>>([held, work = std::move(work)]() -> Result<Result<std::string>> {
    auto result = work(*held->cancel_flag());
    // Released on the job's side once the work has returned, not before, so the cancel flag stays
    // registered for as long as the steps can read it.
    held->release();
    return result;
  });
  held.reset();
  if (!outcome) return fail(std::string(job_failure) + outcome.error());
  auto text = ORV_TRY(std::move(*outcome));
  return Json(std::move(text));
}

}  // namespace

Result<std::string> classify_audio_clip(std::string_view media_type) {
  // Without a ';' find() gives npos and the whole text is kept. " Audio/WebM; codecs=opus" is cut,
  // trimmed and lower-cased to "audio/webm", which yields "webm".
  media_type = media_type.substr(0, media_type.find(';'));
  std::string normalized(trim_unicode_whitespace(media_type));
  for (char& c : normalized) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"audio/wav", "wav"},  {"audio/x-wav", "wav"}, {"audio/webm", "webm"},     {"video/webm", "webm"},
      {"audio/mp4", "m4a"},  {"audio/x-m4a", "m4a"}, {"video/mp4", "mp4"},       {"video/quicktime", "mov"},
      {"audio/ogg", "ogg"},
  };
  for (auto const& [type, kind] : kKinds) {
    if (normalized == type) return std::string(kind);
  }
  return fail("当前录音格式不受支持");
}

Result<std::string> transcribe_registered_video(TranscriptionSteps const& steps, fs::path const& path,
                                                std::string_view media_type, std::atomic<bool> const& cancel) {
  // Classified before the work folder is made, so an unsupported type leaves nothing on disk. The
  // file's content is not compared with its type here, unlike a clip's.
  auto kind = ORV_TRY(classify_audio_clip(media_type));
  return transcribe_in_workdir(
      steps, [&](fs::path const& wav) { return steps.extract_file(path, kind, wav, cancel); }, cancel);
}

Result<std::string> transcribe_audio_clip(TranscriptionSteps const& steps, std::span<std::uint8_t const> clip,
                                          std::string_view media_type, std::atomic<bool> const& cancel) {
  if (clip.empty()) return fail("没有收到语音内容");
  if (clip.size() > kMaxAudioClipBytes) return fail("语音内容超过 25MB，请分段转写");
  auto kind = ORV_TRY(classify_audio_clip(media_type));
  if (!has_signature(kind, clip)) return fail("媒体内容与声明格式不一致");
  // Capturing by reference works because the extraction is called before this function returns;
  // `kind` and `clip` must not be kept beyond that.
  return transcribe_in_workdir(
      steps, [&](fs::path const& wav) { return steps.extract_bytes(clip, kind, wav, cancel); }, cancel);
}

TranscriptionSteps local_transcription_steps(AppHandle& app) {
  TranscriptionSteps steps;
  steps.extract_file = [](fs::path const& video, std::string_view kind, fs::path const& wav, std::atomic<bool> const& cancel) {
    return extract_video_to_wav(video, kind, wav, cancel);
  };
  steps.extract_bytes = [](std::span<std::uint8_t const> clip, std::string_view kind, fs::path const& wav,
                           std::atomic<bool> const& cancel) { return extract_clip_to_wav(clip, kind, wav, cancel); };
  // Holds a reference to the app, so the app must outlive these steps and the job that carries
  // them. The work folder's parent stays empty, which selects the default place.
  steps.whisper = [&app](fs::path const& wav, fs::path const& base, std::atomic<bool> const& cancel) {
    return run_local_whisper(app, wav, base, cancel);
  };
  return steps;
}

Result<OrderedJson> transcribe_video_source_command(CommandCall& call, TranscribeVideoSourceArgs& args) {
  auto cancellations = ORV_TRY(call.state<TranscriptionCancellations>("cancellations"));
  auto videos = ORV_TRY(call.state<VideoSourceState>("state"));
  // Looked up before registering, so an unknown token ends the call without taking up the call id.
  auto entry = ORV_TRY(lookup_video_source(args.token, *videos));
  auto registration = ORV_TRY(register_transcription(args.call_id, *cancellations));
  return run_transcription_job(
      "视频转写任务异常：", std::move(registration),
      [steps = local_transcription_steps(call.app()), entry = std::move(entry)](std::atomic<bool> const& cancel) {
        return transcribe_registered_video(steps, entry.path, entry.mime_type, cancel);
      });
}

Result<OrderedJson> transcribe_audio_command(CommandCall& call, TranscribeAudioArgs& args) {
  auto cancellations = ORV_TRY(call.state<TranscriptionCancellations>("cancellations"));
  auto registration = ORV_TRY(register_transcription(args.call_id, *cancellations));
  // Shared so that copying the job's std::function copies a pointer, not the audio. The move takes
  // the bytes out of `args`, and their size is checked only inside the job.
  auto clip = std::make_shared<std::vector<std::uint8_t>>(std::move(args.audio));
  return run_transcription_job(
      "本地转写任务异常：", std::move(registration),
      [steps = local_transcription_steps(call.app()), clip, mime_type = std::move(args.mime_type)](std::atomic<bool> const& cancel) {
        return transcribe_audio_clip(steps, *clip, mime_type, cancel);
      });
}

Result<OrderedJson> cancel_local_transcription_command(CommandCall& call, CancelLocalTranscriptionArgs& args) {
  // The same state as in the two commands above, which is how a call id registered there can be
  // found here.
  auto cancellations = ORV_TRY(call.state<TranscriptionCancellations>("cancellations"));
  return Json(ORV_TRY(cancel_transcription(args.call_id, *cancellations)));
}

}  // namespace orv
