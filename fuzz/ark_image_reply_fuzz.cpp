// The Ark API's answer to a design image: a status and a body from a peer we do not control, read as
// design_image_generate reads it (4 MiB at most, the address at "/data/0/url", error texts).
// The first two bytes give the status (100 to 699), the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "media/design_image.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 2 || size > orv::kArkReplyMaxBytes + 3) return 0;
  int const status = 100 + ((data[0] << 8) | data[1]) % 600;
  std::string_view const body(reinterpret_cast<char const*>(data) + 2, size - 2);
  auto result = orv::read_ark_image_reply(status, body);
  if (result && result->image_url.empty()) __builtin_trap();
  if (!result && result.error().empty()) __builtin_trap();
  return 0;
}
