/*
 * Converts an audio track into a WAV file ready for transcription. The two entry points open a
 * file or a byte buffer as an AudioTrackInput and hand it to extract_track_to_wav, which pulls
 * packets one at a time, passes the decoded frames through a MonoResampler and appends the result
 * to a WavWriter. Resampler and writer carry state from packet to packet, so packets must arrive
 * in stream order. The writer has to be finalized after the last append, since the header sizes
 * are known only then.
 */
#include "media/audio_extraction.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "support/files.h"

namespace orv {
namespace {

constexpr std::size_t kWavBufferBytes = 8 * 1024;
constexpr std::size_t kWavHeaderBytes = 44;

// Lowest byte first, as RIFF requires, whatever the byte order of the machine: 16000 is 0x3E80 and
// is stored as 80 3E 00 00.
void put_u32(char* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void put_u16(char* at, std::uint16_t value) {
  at[0] = static_cast<char>(value & 0xFF);
  at[1] = static_cast<char>(value >> 8);
}

// Writes at a given offset without moving the descriptor's file position. Short writes continue
// where they stopped and an interrupted call is repeated.
bool pwrite_all(int fd, char const* data, std::size_t size, off_t offset) {
  while (size > 0) {
    ssize_t const wrote = ::pwrite(fd, data, size, offset);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
    offset += wrote;
  }
  return true;
}

}  // namespace

std::int16_t MonoResampler::quantize(float value) {
  // NaN would pass through the clamp unchanged, and converting it to an integer is undefined
  // behaviour. Other values scale by 32767, so 0.5 becomes 16383.5 and rounds to 16384, and -1.0
  // becomes -32767.
  if (std::isnan(value)) return 0;
  float const scaled = std::round(std::clamp(value, -1.0f, 1.0f) * 32767.0f);  // halves away from zero
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

void MonoResampler::feed(float const* interleaved, std::size_t frames, unsigned channels, std::uint32_t sample_rate,
                         std::vector<std::int16_t>& out) {
  if (phase_ == Phase::NotStarted) {
    step_ = static_cast<double>(sample_rate) / static_cast<double>(kTranscriptionSampleRate);
    input_index_ = 0;
    output_position_ = 0.0;
    phase_ = Phase::FirstFramePending;
  }
  float const divisor = static_cast<float>(channels);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    // Negative zero is the neutral start for float addition: starting from +0.0 would turn a frame
    // of negative zeros positive.
    float sum = -0.0f;
    float const* samples = interleaved + frame * channels;
    for (unsigned c = 0; c < channels; ++c) sum += samples[c];
    float const mono = sum / divisor;
    // The first frame has no predecessor to interpolate from, so it is emitted as it is and
    // becomes output position 0.
    if (phase_ == Phase::FirstFramePending) {
      out.push_back(quantize(mono));
      output_position_ += step_;
      phase_ = Phase::Running;
      previous_ = mono;
      continue;
    }
    ++input_index_;
    double const index = static_cast<double>(input_index_);
    // Emits each output position that falls between the previous frame and this one, which may be
    // none or several. At 48000 Hz the step is 3, so frames 1 and 2 emit nothing and frame 3 emits
    // itself with t = 1. At 8000 Hz the step is 0.5, so frame 1 emits the midpoint and then
    // itself.
    while (output_position_ <= index) {
      auto const t = static_cast<float>(std::clamp(output_position_ - (index - 1.0), 0.0, 1.0));
      out.push_back(quantize(previous_ + t * (mono - previous_)));
      output_position_ += step_;
    }
    // Kept in the object so that interpolation runs smoothly across the border between two
    // buffers.
    previous_ = mono;
  }
}

// An existing file is truncated, and a symbolic link as the last path component makes the open
// fail. Once the writer holds the descriptor, its destructor closes it on every path.
Result<std::unique_ptr<WavWriter>> WavWriter::create(std::filesystem::path const& path) {
  // A scratch file of the call's private work folder, read once by the transcriber and removed with the
  // folder: it is written in place, and a partial file keeps a header that matches what it holds.
  int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::string(kAudioOutputCreateText));
  std::unique_ptr<WavWriter> writer(new WavWriter(fd));
  writer->buffer_.reserve(kWavBufferBytes);
  std::array<char, kWavHeaderBytes> header{};
  std::memcpy(header.data(), "RIFF", 4);
  put_u32(header.data() + 4, 0);
  std::memcpy(header.data() + 8, "WAVEfmt ", 8);
  put_u32(header.data() + 16, 16);
  put_u16(header.data() + 20, 1);  // integer PCM
  put_u16(header.data() + 22, 1);  // one channel
  put_u32(header.data() + 24, kTranscriptionSampleRate);
  // Bytes per second: 16000 samples of 2 bytes make 32000. The next two fields are the bytes per
  // frame and the bits per sample, and must change along with it.
  put_u32(header.data() + 28, kTranscriptionSampleRate * 2);
  put_u16(header.data() + 32, 2);
  put_u16(header.data() + 34, 16);
  std::memcpy(header.data() + 36, "data", 4);
  put_u32(header.data() + 40, 0);
  // The header goes through the buffer like the samples and is not counted in data_bytes_. It
  // leaves room for 4074 samples before the first flush.
  writer->buffer_.insert(writer->buffer_.end(), header.begin(), header.end());
  return writer;
}

WavWriter::~WavWriter() {
  if (fd_ < 0) return;
  // Also reached when finalize failed part way, as the flag is set only at its end. A destructor
  // cannot report errors, so the results are dropped.
  if (!finalized_) {
    (void)flush_buffer();
    (void)patch_sizes();
  }
  ::close(fd_);
}

Status WavWriter::flush_buffer() {
  if (buffer_.empty()) return ok();
  ORV_TRY(write_all(fd_, std::string_view(buffer_.data(), buffer_.size())));
  buffer_.clear();
  return ok();
}

Status WavWriter::patch_sizes() {
  char riff[4];
  char data[4];
  // The RIFF size leaves out the first 8 bytes of the file: one second of audio has 32000 data
  // bytes and stores 32036 here. The default cap gives 230,400,000 data bytes, which fits in 32
  // bits.
  put_u32(riff, static_cast<std::uint32_t>(36 + data_bytes_));
  put_u32(data, static_cast<std::uint32_t>(data_bytes_));
  if (!pwrite_all(fd_, riff, 4, 4) || !pwrite_all(fd_, data, 4, 40)) return fail(std::string(kAudioFinalizeText));
  return ok();
}

Status WavWriter::append(std::int16_t const* samples, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (buffer_.size() + 2 > kWavBufferBytes) ORV_TRY(flush_buffer());
    // Going through the unsigned type keeps the bit pattern, so -2 becomes 0xFFFE and is written
    // as FE FF.
    auto const value = static_cast<std::uint16_t>(samples[i]);
    buffer_.push_back(static_cast<char>(value & 0xFF));
    buffer_.push_back(static_cast<char>(value >> 8));
  }
  data_bytes_ += 2 * static_cast<std::uint64_t>(count);
  return ok();
}

Status WavWriter::finalize() {
  // The flush must come before the patch. In a short file the header is still in the buffer with
  // zero sizes, and writing it later would overwrite the patched ones.
  ORV_TRY(flush_buffer());
  ORV_TRY(patch_sizes());
  finalized_ = true;
  return ok();
}

Status extract_track_to_wav(AudioTrackInput& input, std::filesystem::path const& output,
                            std::atomic<bool> const& cancel, AudioExtractionOptions const& options) {
  auto writer = ORV_TRY(WavWriter::create(output));

  MonoResampler resampler;
  DecodedAudio decoded;
  std::vector<std::int16_t> samples;
  std::uint64_t total = 0;
  while (true) {
    if (cancel.load()) return fail(std::string(kAudioCancelledText));
    AudioTrackInput::Step const read = input.read_packet();
    if (read == AudioTrackInput::Step::End) break;
    if (read != AudioTrackInput::Step::Ok) return fail(std::string(kAudioReadText));

    // The same object serves every packet to reuse its sample storage, so values left by the
    // previous packet are cleared before decoding.
    decoded.produced = false;
    decoded.channels = 0;
    decoded.sample_rate = 0;
    decoded.samples.clear();
    AudioTrackInput::Step const decode = input.decode_packet(decoded);
    if (decode == AudioTrackInput::Step::Corrupt) continue;
    if (decode != AudioTrackInput::Step::Ok) return fail(std::string(kAudioDecodeText));
    if (!decoded.produced) continue;
    // Both values are used as more than labels: channels divides the sample count below, and the
    // rate sets the resampler's step, where zero would keep the output position from ever
    // advancing.
    if (decoded.channels == 0) return fail(std::string(kAudioChannelsText));
    if (decoded.sample_rate == 0) return fail(std::string(kAudioSampleRateText));

    samples.clear();
    std::size_t const frames = decoded.samples.size() / decoded.channels;  // a trailing partial frame is dropped
    resampler.feed(decoded.samples.data(), frames, decoded.channels, decoded.sample_rate, samples);
    total += samples.size();
    // Checked before the append, so samples beyond the cap are not handed to the writer. A total
    // exactly at the cap is accepted.
    if (total > options.max_samples) return fail(std::string(kAudioTooLongText));
    if (!writer->append(samples.data(), samples.size())) return fail(std::string(kAudioWriteText));
  }
  if (!writer->finalize()) return fail(std::string(kAudioFinalizeText));
  // Tests the number of samples, not their loudness: a track of pure silence passes. The file is
  // already finalized here, so an empty result leaves a valid header with no data.
  if (total == 0) return fail(std::string(kAudioSilentText));
  return ok();
}

Status extract_video_file_to_wav(std::filesystem::path const& input, std::string_view extension_hint,
                                 std::filesystem::path const& output, std::atomic<bool> const& cancel,
                                 AudioExtractionOptions const& options) {
  // Declared before the track, so it is destroyed after it and the descriptor stays open for as
  // long as the track may read from it.
  UniqueFd fd(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(std::string(kVideoFileUnavailableText));
  auto track = ORV_TRY(open_audio_file(fd.get(), extension_hint));
  return extract_track_to_wav(*track, output, cancel, options);
}

Status extract_audio_bytes_to_wav(std::vector<std::uint8_t> bytes, std::string_view extension_hint,
                                  std::filesystem::path const& output, std::atomic<bool> const& cancel,
                                  AudioExtractionOptions const& options) {
  auto track = ORV_TRY(open_audio_bytes(std::move(bytes), extension_hint));
  return extract_track_to_wav(*track, output, cancel, options);
}

}  // namespace orv
