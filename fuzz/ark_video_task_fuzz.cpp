// The Ark API's answer about a video task: a status and a body from a peer we do not control, read as the
// design_video_* commands read it (1 MiB at most, the id, status and video address, error texts).
// The first two bytes give the status (100 to 699), the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "media/design_video.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 2 || size > orv::kArkTaskReplyMaxBytes + 3) return 0;
  int const status = 100 + ((data[0] << 8) | data[1]) % 600;
  std::string_view const body(reinterpret_cast<char const*>(data) + 2, size - 2);
  auto result = orv::parse_design_video_task(orv::read_ark_task_body(body), status);
  if (result && (status < 200 || status > 299)) __builtin_trap();
  if (!result && result.error().empty()) __builtin_trap();
  return 0;
}
