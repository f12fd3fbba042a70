#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

struct OpusDecoder;

namespace orv {

// Opus tracks are decoded by our own adapter over libopus rather than FFmpeg's decoder, so that the pre-skip
// of the identification header and the container's trims are applied exactly once, by one rule.

inline constexpr std::string_view kOpusChannelsRequiredText = "opus: channels required";
inline constexpr std::string_view kOpusSampleRateRequiredText = "opus: sample rate required";
inline constexpr std::string_view kOpusUnsupportedChannelsText = "opus: unsupported channels";
inline constexpr std::string_view kOpusUnsupportedRateText = "opus: unsupported sample rate";
inline constexpr std::string_view kOpusPacketEmptyText = "opus: packet empty";

// What a track's codec parameters say, as far as the decoder needs them; 0 = not given.
struct OpusTrackParameters {
  unsigned channels = 0;
  std::uint32_t sample_rate = 0;
  std::vector<std::uint8_t> extradata;  // the identification header
};

struct OpusPacket {
  std::span<std::uint8_t const> data;
  std::uint64_t trim_start = 0;  // frames the container drops from the packet's start
  std::uint64_t trim_end = 0;    // and from its end
};

// Why libopus would refuse a packet, from its structure (RFC 6716 section 3); empty when it looks sound.
std::string_view opus_packet_fault(std::span<std::uint8_t const> packet);

class LocalOpusDecoder {
 public:
  // Fails with one of the texts above (channels 1 or 2; rates 8, 12, 16, 24 and 48 kHz).
  static Result<std::unique_ptr<LocalOpusDecoder>> create(OpusTrackParameters parameters);
  ~LocalOpusDecoder();
  LocalOpusDecoder(LocalOpusDecoder const&) = delete;
  LocalOpusDecoder& operator=(LocalOpusDecoder const&) = delete;

  // Decodes one packet into the planes, then trims its end and its start (the pre-skip on the first packet
  // that decodes). A failure leaves the buffer and the pre-skip as they were.
  Status decode(OpusPacket const& packet);

  unsigned channels() const { return channels_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint64_t pre_skip() const { return pre_skip_; }
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t frames() const { return frames_; }
  // One plane per channel; the first frames() samples of each are the last packet's output.
  std::vector<std::vector<float>> const& planes() const { return planes_; }

 private:
  LocalOpusDecoder() = default;

  OpusDecoder* core_ = nullptr;
  unsigned channels_ = 0;
  std::uint32_t sample_rate_ = 0;
  std::uint64_t pre_skip_ = 0;
  std::uint64_t capacity_ = 960;
  std::uint64_t frames_ = 0;
  std::vector<std::vector<float>> planes_;
  std::vector<float> interleaved_;
};

}  // namespace orv
