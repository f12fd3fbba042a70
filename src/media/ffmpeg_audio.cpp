// The audio track of a file or of bytes in memory, demuxed and decoded with FFmpeg; Opus tracks go to
// LocalOpusDecoder instead of FFmpeg's own decoder. Every FFmpeg call goes through the functions
// ffmpeg_functions() loads at the first extraction (ffmpeg_library.h).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "media/audio_extraction.h"
#include "media/ffmpeg_library.h"
#include "media/local_opus.h"

extern "C" {
#include <libavutil/intreadwrite.h>
}

namespace orv {
namespace {

constexpr int kInputBufferBytes = 64 * 1024;

// A readable, seekable byte source for FFmpeg's custom input.
class ByteSource {
 public:
  // Sources are destroyed through a pointer to this base, so the destructor has to be virtual.
  virtual ~ByteSource() = default;
  // Returns the number of bytes read, at least 1, or a negative AVERROR code. The end is
  // AVERROR_EOF, not 0.
  virtual int read(std::uint8_t* buffer, int size) = 0;
  // Returns the new position, or the total size for AVSEEK_SIZE, which must not move the position.
  // Failures are negative AVERROR codes.
  virtual std::int64_t seek(std::int64_t offset, int whence) = 0;
};

// Borrows the descriptor and does not close it: it must stay open as long as the track input
// lives. Reads and seeks move the descriptor's own file offset, so other users of it would disturb
// the demuxer.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  int read(std::uint8_t* buffer, int size) override {
    while (true) {
      ssize_t const got = ::read(fd_, buffer, static_cast<std::size_t>(size));
      if (got < 0 && errno == EINTR) continue;
      // Any other read error becomes EIO, which read_packet treats as the end of the audio, so
      // what was decoded before it is kept.
      if (got < 0) return AVERROR(EIO);
      return got == 0 ? AVERROR_EOF : static_cast<int>(got);
    }
  }
  std::int64_t seek(std::int64_t offset, int whence) override {
    if (whence == AVSEEK_SIZE) {
      struct stat info {};
      return ::fstat(fd_, &info) == 0 ? info.st_size : AVERROR(EIO);
    }
    // AVSEEK_FORCE is FFmpeg's own flag and unknown to lseek, so it is masked out. A descriptor
    // that cannot seek, such as a pipe, fails here.
    off_t const at = ::lseek(fd_, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
  }

 private:
  int fd_;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  int read(std::uint8_t* buffer, int size) override {
    // A seek may have set the position behind the end. Testing this first keeps the unsigned
    // subtraction below from wrapping: with 10 bytes and position 12 it would give a huge count.
    if (position_ >= bytes_.size()) return AVERROR_EOF;
    std::size_t const count = std::min(static_cast<std::size_t>(size), bytes_.size() - position_);
    std::memcpy(buffer, bytes_.data() + position_, count);
    position_ += count;
    return static_cast<int>(count);
  }
  std::int64_t seek(std::int64_t offset, int whence) override {
    auto const size = static_cast<std::int64_t>(bytes_.size());
    std::int64_t target = 0;
    switch (whence & ~AVSEEK_FORCE) {
      // The mask above removes only the force bit, so a size request still arrives here, and
      // returns before the position is touched.
      case AVSEEK_SIZE:
        return size;
      case SEEK_SET:
        target = offset;
        break;
      case SEEK_CUR:
        target = static_cast<std::int64_t>(position_) + offset;
        break;
      case SEEK_END:
        target = size + offset;
        break;
      default:
        return AVERROR(EINVAL);
    }
    // Only positions before the start are refused; one past the end is accepted, and the next read
    // reports the end.
    if (target < 0) return AVERROR(EINVAL);
    position_ = static_cast<std::size_t>(target);
    return target;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// FFmpeg hands back the `opaque` pointer given to avio_alloc_context, which is the ByteSource held
// in source_.
int read_callback(void* opaque, std::uint8_t* buffer, int size) {
  return static_cast<ByteSource*>(opaque)->read(buffer, size);
}

std::int64_t seek_callback(void* opaque, std::int64_t offset, int whence) {
  return static_cast<ByteSource*>(opaque)->seek(offset, whence);
}

// One audio track, demuxed by FFmpeg and decoded either by opus_ or by codec_, of which open sets
// exactly one on success. After that the caller alternates read_packet and decode_packet; they
// share packet_, so each packet must be decoded before the next is read.
class FfmpegTrackInput final : public AudioTrackInput {
 public:
  FfmpegTrackInput(FfmpegFunctions const& functions, std::unique_ptr<ByteSource> source)
      : ff_(functions), source_(std::move(source)) {}

  // Also cleans up after an open that stopped halfway, since the free functions accept null
  // pointers. The format context goes before io_, which it reads through; source_ follows as a
  // member, after this body has run.
  ~FfmpegTrackInput() override {
    ff_.swr_free(&resampler_);
    ff_.av_channel_layout_uninit(&resampler_layout_);
    ff_.av_frame_free(&frame_);
    ff_.av_packet_free(&packet_);
    ff_.avcodec_free_context(&codec_);
    ff_.avformat_close_input(&format_);
    if (io_ != nullptr) {
      // FFmpeg may have replaced the buffer allocated in open, so the current one is freed through
      // the context, which does not free it by itself.
      ff_.av_freep(&io_->buffer);
      ff_.avio_context_free(&io_);
    }
  }

  Status open(std::string_view extension_hint) {
    auto* buffer = static_cast<std::uint8_t*>(ff_.av_malloc(kInputBufferBytes));
    if (buffer == nullptr) return container_failure();
    io_ = ff_.avio_alloc_context(buffer, kInputBufferBytes, 0, source_.get(), &read_callback, nullptr, &seek_callback);
    if (io_ == nullptr) {
      // The buffer belongs to the context only once that exists; until then it has to be freed
      // here.
      ff_.av_free(buffer);
      return container_failure();
    }
    // The hint takes the place of a file name: the probe weighs the extension.
    std::string const name = "input." + std::string(extension_hint);
    AVInputFormat const* format = nullptr;
    // Reads the start of the input to recognise the container, then leaves the context ready to be
    // read from the beginning again.
    if (ff_.av_probe_input_buffer(io_, &format, name.c_str(), nullptr, 0, 0) < 0 || format == nullptr) {
      return container_failure();
    }
    format_ = ff_.avformat_alloc_context();
    if (format_ == nullptr) return container_failure();
    format_->pb = io_;
    // Keeps avformat_close_input from closing io_, which the destructor releases itself.
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    // On failure FFmpeg frees the context and sets format_ to null, so the destructor does not
    // free it twice.
    if (ff_.avformat_open_input(&format_, name.c_str(), format, nullptr) < 0) return container_failure();
    // Fills in parameters that some containers leave to the first packets; a cut file may fail here and
    // still have its audio read up to the cut.
    (void)ff_.avformat_find_stream_info(format_, nullptr);

    // The first audio stream flagged as default wins, and only without one does FFmpeg choose.
    // With video at 0, unflagged audio at 1 and default audio at 2, the result is 2.
    stream_index_ = -1;
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      AVStream const* stream = format_->streams[i];
      if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && (stream->disposition & AV_DISPOSITION_DEFAULT)) {
        stream_index_ = static_cast<int>(i);
        break;
      }
    }
    if (stream_index_ < 0) stream_index_ = ff_.av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream_index_ < 0) return std::unexpected(std::string(kNoAudioTrackText));
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      // Lets the demuxer drop packets of the other streams early; read_packet still compares the
      // index of those it gets.
      if (static_cast<int>(i) != stream_index_) format_->streams[i]->discard = AVDISCARD_ALL;
    }
    AVCodecParameters const* parameters = format_->streams[stream_index_]->codecpar;
    if (parameters == nullptr || parameters->codec_type != AVMEDIA_TYPE_AUDIO) {
      return std::unexpected(std::string(kAudioTrackParametersText));
    }

    packet_ = ff_.av_packet_alloc();
    frame_ = ff_.av_frame_alloc();
    if (packet_ == nullptr || frame_ == nullptr) return codec_failure();
    if (parameters->codec_id == AV_CODEC_ID_OPUS) {
      OpusTrackParameters opus;
      // Negative values are raised to 0 before the cast, which would otherwise turn them into huge
      // unsigned numbers.
      opus.channels = static_cast<unsigned>(std::max(parameters->ch_layout.nb_channels, 0));
      opus.sample_rate = static_cast<std::uint32_t>(std::max(parameters->sample_rate, 0));
      if (parameters->extradata != nullptr && parameters->extradata_size > 0) {
        opus.extradata.assign(parameters->extradata, parameters->extradata + parameters->extradata_size);
      }
      auto decoder = LocalOpusDecoder::create(std::move(opus));
      if (!decoder) return codec_failure();
      opus_ = std::move(*decoder);
      // The Ogg and Matroska readers repeat the header's pre-skip as the first packets' skip: it is counted
      // once, by the decoder.
      repeated_pre_skip_ = opus_->pre_skip();
      return ok();
    }
    AVCodec const* codec = ff_.avcodec_find_decoder(parameters->codec_id);
    if (codec == nullptr) return codec_failure();
    codec_ = ff_.avcodec_alloc_context3(codec);
    if (codec_ == nullptr || ff_.avcodec_parameters_to_context(codec_, parameters) < 0 ||
        ff_.avcodec_open2(codec_, codec, nullptr) < 0) {
      return codec_failure();
    }
    return ok();
  }

  // Ok means there is something to decode: a packet of the chosen stream or, once at the end of
  // the input, the codec's held-back frames. End stays End on further calls.
  Step read_packet() override {
    if (drained_) return Step::End;
    // Releases the packet of the previous round, whose data decode_packet was still using.
    ff_.av_packet_unref(packet_);
    while (true) {
      int const read = ff_.av_read_frame(format_, packet_);
      if (read < 0) {
        // The end, or the input gave out (a cut or unreadable file): the audio ends here. A decoder that
        // holds frames back gives them on one last pass.
        if (read == AVERROR_EOF || read == AVERROR(EIO) || io_->eof_reached || io_->error != 0) {
          // Only FFmpeg's codecs get the extra pass: it returns Ok with an empty packet, and
          // decode_with_codec then sends the end signal. An Opus track ends at once.
          if (codec_ != nullptr && !draining_) {
            draining_ = true;
            return Step::Ok;
          }
          drained_ = true;
          return Step::End;
        }
        return Step::ReadFailed;
      }
      if (packet_->stream_index == stream_index_) return Step::Ok;
      ff_.av_packet_unref(packet_);
    }
  }

  Step decode_packet(DecodedAudio& out) override {
    return opus_ ? decode_opus(out) : decode_with_codec(out);
  }

 private:
  static std::unexpected<std::string> container_failure() {
    return std::unexpected(std::string(kAudioContainerText));
  }
  static std::unexpected<std::string> codec_failure() {
    return std::unexpected(std::string(kAudioCodecUnsupportedText));
  }

  Step decode_opus(DecodedAudio& out) {
    OpusPacket packet;
    packet.data = std::span<std::uint8_t const>(packet_->data, static_cast<std::size_t>(packet_->size));
    std::size_t skip_size = 0;
    std::uint8_t const* skip = ff_.av_packet_get_side_data(packet_, AV_PKT_DATA_SKIP_SAMPLES, &skip_size);
    // The side data holds the samples to drop at the start and at the end as two little-endian
    // 32-bit numbers, followed by two more bytes; a shorter block is ignored.
    if (skip != nullptr && skip_size >= 10) {
      std::uint64_t const start = AV_RL32(skip);
      // With a pre-skip of 312 and a first packet that announces 312, `repeated` is 312 and
      // trim_start 0. A later skip of 480 then finds nothing left to deduct and is trimmed in
      // full.
      std::uint64_t const repeated = std::min(start, repeated_pre_skip_);
      repeated_pre_skip_ -= repeated;
      packet.trim_start = start - repeated;
      packet.trim_end = AV_RL32(skip + 4);
    }
    if (!opus_->decode(packet)) return Step::Corrupt;
    out.produced = true;
    out.channels = opus_->channels();
    out.sample_rate = opus_->sample_rate();
    auto const frames = static_cast<std::size_t>(opus_->frames());
    // Sized to this packet alone and written from index 0, whereas append_frame adds to what is
    // there.
    out.samples.resize(frames * out.channels);
    for (unsigned c = 0; c < out.channels; ++c) {
      std::vector<float> const& plane = opus_->planes()[c];
      // Interleaves the planes: in stereo, frame 3 goes to index 6 for the left and 7 for the
      // right channel.
      for (std::size_t i = 0; i < frames; ++i) out.samples[i * out.channels + c] = plane[i];
    }
    return Step::Ok;
  }

  Step decode_with_codec(DecodedAudio& out) {
    // A null packet tells the codec that no more input follows, so it gives out the frames it held
    // back.
    int const sent = ff_.avcodec_send_packet(codec_, draining_ ? nullptr : packet_);
    // Set before the results are known, so the next read_packet ends the track whatever this pass
    // returns.
    if (draining_) drained_ = true;
    if (sent == AVERROR_INVALIDDATA) return Step::Corrupt;
    // EOF and EAGAIN from sending are no failures: the loop below still collects the frames that
    // are ready.
    if (sent < 0 && sent != AVERROR_EOF && sent != AVERROR(EAGAIN)) return Step::DecodeFailed;
    // One packet may yield no frame, one or several; EAGAIN is the normal way out, EOF the one
    // after draining.
    while (true) {
      int const received = ff_.avcodec_receive_frame(codec_, frame_);
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return Step::Ok;
      if (received == AVERROR_INVALIDDATA) return Step::Corrupt;
      if (received < 0) return Step::DecodeFailed;
      Step const converted = append_frame(out);
      ff_.av_frame_unref(frame_);
      if (converted != Step::Ok) return converted;
    }
  }

  // The frame's samples as interleaved floats after those already in `out` (a format change only).
  Step append_frame(DecodedAudio& out) {
    out.produced = true;
    out.channels = static_cast<unsigned>(std::max(frame_->ch_layout.nb_channels, 0));
    out.sample_rate = static_cast<std::uint32_t>(std::max(frame_->sample_rate, 0));
    // A frame without channels, rate or samples adds nothing and is not an error.
    if (out.channels == 0 || out.sample_rate == 0 || frame_->nb_samples <= 0) return Step::Ok;
    // The converter is built for one sample format, rate and layout, and reused until a frame
    // differs in one of them, which may happen in mid-stream.
    if (resampler_ == nullptr || frame_->format != resampler_format_ || frame_->sample_rate != resampler_rate_ ||
        ff_.av_channel_layout_compare(&frame_->ch_layout, &resampler_layout_) != 0) {
      ff_.swr_free(&resampler_);
      ff_.av_channel_layout_uninit(&resampler_layout_);
      if (ff_.swr_alloc_set_opts2(&resampler_, &frame_->ch_layout, AV_SAMPLE_FMT_FLT, frame_->sample_rate,
                              &frame_->ch_layout, static_cast<AVSampleFormat>(frame_->format), frame_->sample_rate,
                              0, nullptr) < 0 ||
          ff_.swr_init(resampler_) < 0 || ff_.av_channel_layout_copy(&resampler_layout_, &frame_->ch_layout) < 0) {
        // Dropping the half-made converter makes the next frame build a new one, as the test above
        // looks for null.
        ff_.swr_free(&resampler_);
        return Step::DecodeFailed;
      }
      resampler_format_ = frame_->format;
      resampler_rate_ = frame_->sample_rate;
    }
    std::size_t const before = out.samples.size();
    // Room for the whole frame: 1024 samples in stereo add 2048 floats. Rate and layout are the
    // same on both sides, so the output needs no more than the input count.
    out.samples.resize(before + static_cast<std::size_t>(frame_->nb_samples) * out.channels);
    auto* target = reinterpret_cast<std::uint8_t*>(out.samples.data() + before);
    // extended_data reaches all planes, even where a planar frame has more channels than the fixed
    // `data` array holds.
    int const converted = ff_.swr_convert(resampler_, &target, frame_->nb_samples,
                                      const_cast<std::uint8_t const**>(frame_->extended_data), frame_->nb_samples);
    if (converted < 0) return Step::DecodeFailed;
    // Cuts off what the converter did not fill, so no zero samples are left at the end.
    out.samples.resize(before + static_cast<std::size_t>(converted) * out.channels);
    return Step::Ok;
  }

  FfmpegFunctions const& ff_;
  // io_ keeps a bare pointer to this source, so it must live until the context is freed.
  std::unique_ptr<ByteSource> source_;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
  int stream_index_ = -1;
  AVCodecContext* codec_ = nullptr;
  std::unique_ptr<LocalOpusDecoder> opus_;
  std::uint64_t repeated_pre_skip_ = 0;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwrContext* resampler_ = nullptr;
  // Matches no real sample format.
  int resampler_format_ = -1;
  int resampler_rate_ = 0;
  AVChannelLayout resampler_layout_{};
  // Set when the input has ended and the codec is owed its last pass; drained_ follows when that
  // pass is done or not needed.
  bool draining_ = false;
  bool drained_ = false;
};

Result<std::unique_ptr<AudioTrackInput>> open_source(std::unique_ptr<ByteSource> source,
                                                     std::string_view extension_hint) {
  FfmpegFunctions const* ff = ORV_TRY(ffmpeg_functions());
  // Applies to the whole process, not just to this input.
  ff->av_log_set_level(AV_LOG_QUIET);  // failures are reported by our own texts
  auto input = std::make_unique<FfmpegTrackInput>(*ff, std::move(source));
  // On failure `input` is destroyed here, which releases whatever open had already allocated.
  ORV_TRY(input->open(extension_hint));
  return std::unique_ptr<AudioTrackInput>(std::move(input));
}

}  // namespace

// The descriptor stays the caller's and must remain open until the returned input is destroyed.
Result<std::unique_ptr<AudioTrackInput>> open_audio_file(int fd, std::string_view extension_hint) {
  return open_source(std::make_unique<FdSource>(fd), extension_hint);
}

// Takes the bytes over, so the input does not depend on the caller's memory.
Result<std::unique_ptr<AudioTrackInput>> open_audio_bytes(std::vector<std::uint8_t> bytes,
                                                          std::string_view extension_hint) {
  return open_source(std::make_unique<MemorySource>(std::move(bytes)), extension_hint);
}

}  // namespace orv
