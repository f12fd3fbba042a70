#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace orv {

// Local transcription needs 16 kHz mono 16-bit PCM in a RIFF WAVE file. The audio track of a video, or a clip
// the interface recorded, is demuxed and decoded (FFmpeg; Opus through our own decoder on libopus), mixed
// down to one channel, resampled by linear interpolation and written as such a file.

inline constexpr std::uint32_t kTranscriptionSampleRate = 16'000;
// Two hours at 16,000 samples a second.
inline constexpr std::uint64_t kMaxTranscriptionSamples = 115'200'000;

inline constexpr std::string_view kVideoFileUnavailableText = "视频文件已不可用";
inline constexpr std::string_view kAudioContainerText = "无法读取音频容器";
inline constexpr std::string_view kNoAudioTrackText = "视频中没有可用音轨";
inline constexpr std::string_view kAudioTrackParametersText = "音轨编码信息无效";
inline constexpr std::string_view kAudioCodecUnsupportedText = "当前音轨编码暂不支持";
inline constexpr std::string_view kAudioOutputCreateText = "无法创建本地转写音频";
inline constexpr std::string_view kAudioCancelledText = "已取消视频处理";
inline constexpr std::string_view kAudioReadText = "读取音轨数据失败";
inline constexpr std::string_view kAudioDecodeText = "解码音轨失败";
inline constexpr std::string_view kAudioChannelsText = "音轨声道信息无效";
inline constexpr std::string_view kAudioSampleRateText = "音轨采样率无效";
inline constexpr std::string_view kAudioTooLongText = "音轨超过 2 小时，无法本地转写";
inline constexpr std::string_view kAudioWriteText = "写入本地转写音频失败";
inline constexpr std::string_view kAudioFinalizeText = "保存本地转写音频失败";
inline constexpr std::string_view kAudioSilentText = "视频中没有可识别的声音";

// One decoded buffer as interleaved 32-bit float frames (full scale -1.0 to 1.0).
struct DecodedAudio {
  bool produced = false;  // false when the packet gave no buffer yet (a decoder's delay)
  unsigned channels = 0;
  std::uint32_t sample_rate = 0;
  std::vector<float> samples;  // reused from buffer to buffer
};

// The chosen audio track of one opened input, packet by packet: the seam between the extraction loop and
// the demuxing and decoding library, so tests can drive the loop with a fake.
class AudioTrackInput {
 public:
  enum class Step {
    Ok,
    End,          // the end of the stream, or the input failed to read (a cut file): the audio ends there
    Corrupt,      // the decoder refused this packet's data: the packet is dropped
    ReadFailed,   // any other failure to read a packet
    DecodeFailed  // any other failure to decode
  };
  virtual ~AudioTrackInput() = default;
  // Reads the next packet of the track (packets of other tracks never come out).
  virtual Step read_packet() = 0;
  // Decodes the packet just read into `out` (frames of every buffer the packet gave, possibly none).
  virtual Step decode_packet(DecodedAudio& out) = 0;
};

// Mixes frames down to mono and resamples them to 16 kHz by linear interpolation, emitting signed 16-bit
// samples. The step is fixed by the first buffer's rate; state carries across buffers.
class MonoResampler {
 public:
  // Appends the output samples of these frames to `out`.
  void feed(float const* interleaved, std::size_t frames, unsigned channels, std::uint32_t sample_rate,
            std::vector<std::int16_t>& out);

  static std::int16_t quantize(float value);

 private:
  enum class Phase { NotStarted, FirstFramePending, Running };
  Phase phase_ = Phase::NotStarted;
  double step_ = 1.0;
  std::uint64_t input_index_ = 0;
  double output_position_ = 0.0;
  float previous_ = 0.0f;
};

// A 16 kHz mono 16-bit WAV file written through an 8 KiB buffer; the RIFF and data sizes are written as 0
// first and patched on finalize, or on destruction when finalize was never reached.
class WavWriter {
 public:
  static Result<std::unique_ptr<WavWriter>> create(std::filesystem::path const& path);
  ~WavWriter();
  WavWriter(WavWriter const&) = delete;
  WavWriter& operator=(WavWriter const&) = delete;

  Status append(std::int16_t const* samples, std::size_t count);
  Status finalize();

 private:
  explicit WavWriter(int fd) : fd_(fd) {}
  Status flush_buffer();
  Status patch_sizes();

  int fd_ = -1;
  std::vector<char> buffer_;
  std::uint64_t data_bytes_ = 0;
  bool finalized_ = false;
};

struct AudioExtractionOptions {
  std::uint64_t max_samples = kMaxTranscriptionSamples;
};

// The loop: cancel check, read, decode, mix down and resample, the two-hour cap, the WAV file.
Status extract_track_to_wav(AudioTrackInput& input, std::filesystem::path const& output,
                            std::atomic<bool> const& cancel, AudioExtractionOptions const& options = {});

// Opens a readable, seekable source with the extension hint ("wav", "webm", "m4a", "mp4", "mov", "ogg") and
// picks its default audio track and a decoder for it.
Result<std::unique_ptr<AudioTrackInput>> open_audio_file(int fd, std::string_view extension_hint);
Result<std::unique_ptr<AudioTrackInput>> open_audio_bytes(std::vector<std::uint8_t> bytes,
                                                          std::string_view extension_hint);

Status extract_video_file_to_wav(std::filesystem::path const& input, std::string_view extension_hint,
                                 std::filesystem::path const& output, std::atomic<bool> const& cancel,
                                 AudioExtractionOptions const& options = {});
Status extract_audio_bytes_to_wav(std::vector<std::uint8_t> bytes, std::string_view extension_hint,
                                  std::filesystem::path const& output, std::atomic<bool> const& cancel,
                                  AudioExtractionOptions const& options = {});

}  // namespace orv
