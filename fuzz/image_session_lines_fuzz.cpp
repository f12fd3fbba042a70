// The line reader of image-task session files: a file of at most 64 KiB, as the rewrite check reads it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "images/image_session_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > orv::kImageSessionRewriteMaxBytes) return 0;
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  auto lines = orv::parse_session_lines(text);
  if (lines) {
    for (auto const& value : *lines) {
      if (value.is_discarded()) __builtin_trap();
    }
  }
  return 0;
}
