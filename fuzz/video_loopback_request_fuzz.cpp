// The bytes a local page (or anything else on this machine) sends to the video loopback endpoint: cut into
// the pieces a socket read hands over, delimited into heads as the connection does, and each head parsed
// within the endpoint's limits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "media/video_loopback_server.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 1 || size > 4 * orv::kLoopbackMaxHeadBytes) return 0;
  std::string_view const input = orv::fuzz::as_text(data + 1, size - 1);
  std::string buffer;
  for (std::string_view piece : orv::fuzz::chunks_of(input, data[0])) {
    buffer.append(piece);
    for (;;) {
      std::size_t const length = orv::loopback_head_length(buffer);
      if (length == 0) break;
      ORV_FUZZ_CHECK(length <= buffer.size());
      auto const head = orv::parse_loopback_request_head(std::string_view(buffer).substr(0, length));
      if (head) {
        ORV_FUZZ_CHECK(length <= orv::kLoopbackMaxHeadBytes);
        ORV_FUZZ_CHECK(!head->method.empty() && head->target.starts_with('/'));
        ORV_FUZZ_CHECK(head->target.find_first_of(" \r\n") == std::string::npos);
        if (head->range) ORV_FUZZ_CHECK(head->range->find_first_of("\r\n") == std::string::npos);
      }
      buffer.erase(0, length);
    }
    if (buffer.size() >= orv::kLoopbackMaxHeadBytes) return 0;  // the connection answers 431 and ends
  }
  return 0;
}
