#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace orv {

// The image codecs of local references: PNG (libpng), JPEG (libjpeg) and WebP (libwebp) headers and decoders,
// a Lanczos3 resize, JPEG and lossless WebP encoders. Error texts are the libraries' own, in English.
enum class ReferenceImageFormat { kPng, kJpeg, kWebp };

struct ReferenceImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// 8-bit RGB or RGBA (straight alpha), rows packed.
struct DecodedPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 3;
  std::vector<std::uint8_t> pixels;
  bool has_alpha() const { return channels == 4; }
};

// The picture size from the header, read by the format's decoder with its default limits.
Result<ReferenceImageSize> read_reference_image_size(std::string_view bytes, ReferenceImageFormat format);

// Decodes the whole picture. A header announcing more than `max_pixels` pixels is refused before any pixel
// memory is taken, so a header that lies cannot make the decoder allocate more than that many pixels need.
Result<DecodedPicture> decode_reference_image(std::string_view bytes, ReferenceImageFormat format,
                                            std::uint64_t max_pixels);

// Separable Lanczos3 (a = 3, widened when shrinking); alpha is resampled premultiplied, so transparent pixels
// do not bleed their colour into the edges.
DecodedPicture resize_lanczos3(DecodedPicture const& image, std::uint32_t width, std::uint32_t height);

Result<std::string> encode_jpeg(DecodedPicture const& image, int quality);
Result<std::string> encode_webp_lossless(DecodedPicture const& image);

}  // namespace orv
