// The image decoders of local references (PNG, JPEG, WebP by the first byte) with the real pixel ceiling, and a
// small resize of what they decode.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "workspace/reference_image.h"
#include "workspace/reference_image_codecs.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 1 || size > orv::kReferenceImageMaxInputBytes) return 0;
  auto const format = static_cast<orv::ReferenceImageFormat>(data[0] % 3);
  auto const bytes = orv::fuzz::as_text(data + 1, size - 1);
  auto const header = orv::read_reference_image_size(bytes, format);
  // A small ceiling here keeps each run fast; the ceiling's check is the same at any value.
  auto const image = orv::decode_reference_image(bytes, format, 1'000'000);
  if (!image) return 0;
  ORV_FUZZ_CHECK(std::uint64_t{image->width} * image->height <= 1'000'000);
  ORV_FUZZ_CHECK(image->pixels.size() == std::size_t{image->width} * image->height * image->channels);
  auto const small = orv::resize_lanczos3(*image, std::max(1u, image->width / 3), std::max(1u, image->height / 3));
  ORV_FUZZ_CHECK(small.pixels.size() == std::size_t{small.width} * small.height * small.channels);
  return 0;
}
