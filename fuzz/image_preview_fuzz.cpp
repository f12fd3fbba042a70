// Image header sniffing for previews: the format from the leading bytes, the picture size from the PNG, JPEG
// or WebP header.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "images/image_preview.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > orv::kImagePreviewMaxBytes + 1) return 0;  // the preview never reads more than this
  std::string_view const bytes(reinterpret_cast<char const*>(data), size);
  auto url = orv::image_preview_data_url(bytes);
  if (url && !url->starts_with("data:image/")) __builtin_trap();
  return 0;
}
