// The image data URL decoder: the interface's data URLs (copies, references, uploads).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "images/image_data_url.h"
#include "support/base64.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  auto image = orv::decode_image_data_url(text);
  if (image) {
    // An accepted image is within the limits, and its payload is exactly the canonical encoding of its bytes.
    if (image->bytes.empty() || image->bytes.size() > orv::kImageMaxBytes) __builtin_trap();
    if (text.substr(text.find(',') + 1) != orv::base64_encode(image->bytes)) __builtin_trap();
  }
  return 0;
}
