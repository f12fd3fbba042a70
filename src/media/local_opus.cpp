/*
 * Decodes Opus packets into one float plane per channel through libopus. Creation checks the
 * parameters, makes the decoder and sizes the buffers; each decode then fills an interleaved
 * buffer, splits it into planes and trims these in place. The packet parser serves the failure
 * path, where it turns a refusal by libopus into a more exact text. The codec state carries over
 * between packets, so they must arrive in stream order.
 */
#include "media/local_opus.h"

#include <opus/opus.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "media/opus_library.h"

namespace orv {
namespace {

constexpr std::size_t kMaxFrameBytes = 1275;
constexpr int kMaxPacketFrames = 5760;  // 120 ms at 48 kHz, the longest packet

// A frame's duration in tenths of a millisecond, from the configuration of the table of contents byte.
unsigned frame_tenths_ms(std::uint8_t toc) {
  // The top five bits give 0 to 31. Tenths keep 2.5 ms a whole number: toc 0xFC gives config 31,
  // 31 % 4 = 3, so 200, which is 20 ms.
  unsigned const config = toc >> 3;
  if (config < 12) return std::array<unsigned, 4>{100, 200, 400, 600}[config % 4];
  if (config < 16) return config % 2 == 0 ? 100 : 200;
  return std::array<unsigned, 4>{25, 50, 100, 200}[config % 4];
}

// A frame length of one or two bytes at `at`; false when the bytes are missing.
bool read_frame_length(std::span<std::uint8_t const> packet, std::size_t& at, std::size_t& length) {
  if (at >= packet.size()) return false;
  std::size_t const first = packet[at++];
  if (first < 252) {
    length = first;
    return true;
  }
  if (at >= packet.size()) return false;
  // A first byte of 253 followed by 10 means 253 + 40 = 293. The largest pair gives 255 + 4 * 255
  // = 1275, exactly kMaxFrameBytes.
  length = first + 4 * static_cast<std::size_t>(packet[at++]);
  return true;
}

}  // namespace

std::string_view opus_packet_fault(std::span<std::uint8_t const> packet) {
  if (packet.empty()) return kOpusPacketEmptyText;
  std::uint8_t const toc = packet[0];
  std::size_t at = 1;
  // The low two bits choose the layout: one frame, two equal frames, two frames with the first
  // one's length given, or a counted number of frames.
  switch (toc & 0x3) {
    case 0:
      return packet.size() - 1 > kMaxFrameBytes ? "opus: frame too large" : "";
    case 1: {
      std::size_t const payload = packet.size() - 1;
      if (payload % 2 != 0) return "opus: uneven payload";
      return payload / 2 > kMaxFrameBytes ? "opus: frame too large" : "";
    }
    case 2: {
      std::size_t first = 0;
      // The read moves `at` past the length before the right-hand test uses it. That test also
      // keeps the subtraction for `second` from wrapping below zero.
      if (!read_frame_length(packet, at, first) || first > packet.size() - at) return "opus: invalid frame length";
      std::size_t const second = packet.size() - at - first;
      return first > kMaxFrameBytes || second > kMaxFrameBytes ? "opus: frame too large" : "";
    }
    default: {
      if (at >= packet.size()) return "opus: invalid frame count";
      std::uint8_t const count_byte = packet[at++];
      std::size_t const count = count_byte & 0x3F;
      // 1200 tenths are 120 ms: six frames of 20 ms pass, seven make 1400 and fail.
      if (count == 0 || count * frame_tenths_ms(toc) > 1200) return "opus: invalid frame count";
      std::size_t padding = 0;
      if (count_byte & 0x40) {
        while (true) {
          if (at >= packet.size()) return "opus: invalid padding";
          std::uint8_t const value = packet[at++];
          // A byte of 255 stands for 254 padding bytes and says that another length byte follows,
          // so 255 then 10 gives 264.
          padding += value == 255 ? 254 : value;
          if (value != 255) break;
        }
      }
      // The padding lies at the packet's end; checking it against the bytes left keeps the
      // unsigned subtraction below from wrapping.
      if (padding > packet.size() - at) return "opus: invalid padding";
      if ((count_byte & 0x80) == 0) {
        std::size_t const remaining = packet.size() - at - padding;  // constant bit rate: equal frames
        if (remaining % count != 0) return "opus: invalid cbr payload";
        return remaining / count > kMaxFrameBytes ? "opus: frame too large" : "";
      }
      // Variable bit rate: the lengths of all frames but the last come first.
      std::size_t lengths = 0;
      for (std::size_t i = 0; i + 1 < count; ++i) {
        std::size_t length = 0;
        if (!read_frame_length(packet, at, length)) return "opus: invalid frame length";
        if (length > kMaxFrameBytes) return "opus: frame too large";
        lengths += length;
      }
      // Compared as a sum because `lengths` may exceed what is left. Whatever remains after this
      // test is the last frame, whose length is not written in the packet.
      if (packet.size() < at + padding + lengths) return "opus: invalid frame length";
      return packet.size() - at - padding - lengths > kMaxFrameBytes ? "opus: frame too large" : "";
    }
  }
}

Result<std::unique_ptr<LocalOpusDecoder>> LocalOpusDecoder::create(OpusTrackParameters parameters) {
  if (parameters.channels == 0) return std::unexpected(std::string(kOpusChannelsRequiredText));
  if (parameters.sample_rate == 0) return std::unexpected(std::string(kOpusSampleRateRequiredText));
  if (parameters.channels != 1 && parameters.channels != 2) {
    return std::unexpected(std::string(kOpusUnsupportedChannelsText));
  }
  switch (parameters.sample_rate) {
    case 8'000:
    case 12'000:
    case 16'000:
    case 24'000:
    case 48'000:
      break;
    default:
      return std::unexpected(std::string(kOpusUnsupportedRateText));
  }
  if (auto loaded = opus_library_status(); !loaded) return std::unexpected(loaded.error());
  // The constructor is private, so std::make_unique cannot reach it. From here the pointer owns
  // the object, and an error return runs the destructor, which accepts a null core_.
  std::unique_ptr<LocalOpusDecoder> decoder(new LocalOpusDecoder());
  decoder->channels_ = parameters.channels;
  decoder->sample_rate_ = parameters.sample_rate;
  // The identification header: "OpusHead", version, channel count, then the pre-skip (little-endian).
  auto const& header = parameters.extradata;
  // Both bytes are needed, so a shorter header leaves the pre-skip at 0. Bytes 0x38 and 0x01 give
  // 56 + 256 = 312.
  if (header.size() >= 12) decoder->pre_skip_ = header[10] | (static_cast<std::uint64_t>(header[11]) << 8);
  int error = OPUS_OK;
  decoder->core_ = opus_decoder_create(static_cast<opus_int32>(parameters.sample_rate),
                                       static_cast<int>(parameters.channels), &error);
  if (decoder->core_ == nullptr || error != OPUS_OK) {
    return std::unexpected(fmt::format("opus: {}", opus_strerror(error)));
  }
  decoder->planes_.assign(decoder->channels_, std::vector<float>(decoder->capacity_, 0.0f));
  // Sized once for the longest packet, 5760 * 2 = 11520 floats in stereo, so decode() never has to
  // grow it.
  decoder->interleaved_.resize(static_cast<std::size_t>(kMaxPacketFrames) * decoder->channels_);
  return decoder;
}

LocalOpusDecoder::~LocalOpusDecoder() {
  if (core_ != nullptr) opus_decoder_destroy(core_);
}

Status LocalOpusDecoder::decode(OpusPacket const& packet) {
  // libopus takes an empty packet for a lost one and would conceal it; here it is a broken packet.
  if (packet.data.empty()) return fail(std::string(kOpusPacketEmptyText));
  // The frame limit counts samples per channel, not floats in the buffer. The final 0 turns off
  // decoding of forward error correction data.
  int const decoded = opus_decode_float(core_, packet.data.data(), static_cast<opus_int32>(packet.data.size()),
                                        interleaved_.data(), kMaxPacketFrames, 0);
  if (decoded < 0) {
    std::string_view const fault = opus_packet_fault(packet.data);
    if (!fault.empty()) return fail(std::string(fault));
    return fail(fmt::format("opus: {}", opus_strerror(decoded)));
  }
  auto frames = static_cast<std::uint64_t>(decoded);
  // The planes follow the packet's length both up and down, so capacity() is the last decoded
  // length before trimming, while frames() is the length after it.
  if (frames != capacity_) {
    capacity_ = frames;
    planes_.assign(channels_, std::vector<float>(capacity_, 0.0f));
  }
  for (unsigned c = 0; c < channels_; ++c) {
    float* plane = planes_[c].data();
    for (std::uint64_t i = 0; i < frames; ++i) plane[i] = interleaved_[i * channels_ + c];
  }
  frames = packet.trim_end > frames ? 0 : frames - packet.trim_end;
  // The pre-skip counts samples at 48 kHz whatever the output rate: 312 at 16 kHz becomes 312 *
  // 16000 / 48000 = 104. The container's trims are already in output frames and are not scaled.
  std::uint64_t const trim_start = packet.trim_start + pre_skip_ * sample_rate_ / 48'000;
  if (frames <= trim_start) {
    frames = 0;
  } else if (trim_start > 0) {
    for (auto& plane : planes_) {
      // The end was cut first, so only kept frames move. With 960 decoded, 100 cut from the end
      // and 312 from the start, frames 312 to 859 move to the front and 548 remain. The ranges may
      // overlap, which std::copy allows when the destination starts before the source.
      std::copy(plane.begin() + static_cast<std::ptrdiff_t>(trim_start),
                plane.begin() + static_cast<std::ptrdiff_t>(frames), plane.begin());
    }
    frames -= trim_start;
  }
  frames_ = frames;
  pre_skip_ = 0;
  return ok();
}

}  // namespace orv
