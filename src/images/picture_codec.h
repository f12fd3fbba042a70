#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/result.h"

namespace orv {

// Formats recognised by their leading bytes. Only PNG and JPEG are decoded.
enum class PictureFormat { Png, Jpeg, Gif, Webp, Bmp, Tiff, Ico };

std::optional<PictureFormat> detect_picture_format(std::span<std::uint8_t const> bytes);

// What a decoder may do with a picture from a peer: its size is checked from the header, before any pixel
// buffer is allocated, and the decoder's own allocations are capped too.
struct PictureLimits {
  std::uint32_t max_width = 8192;
  std::uint32_t max_height = 8192;
  std::size_t max_memory_bytes = 134'217'728;
};

// Decoded pixels, rows packed: `channels` of `bit_depth` (8 or 16, big-endian as in PNG) bits each.
// Channels: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;
  int bit_depth = 8;
  std::vector<std::uint8_t> pixels;
};

// Failures carry the codec's own description (callers answer their own text).
Result<Picture> decode_png_limited(std::span<std::uint8_t const> bytes, PictureLimits const& limits);
Result<Picture> decode_jpeg_limited(std::span<std::uint8_t const> bytes, PictureLimits const& limits);
// Lossless, with the codec's default compression.
Result<std::vector<std::uint8_t>> encode_png(Picture const& picture);

}  // namespace orv
