// Opus packets of a track: the structure check and our decoder around libopus, with the trims a container
// may declare.
#include <cstddef>
#include <cstdint>
#include <span>

#include "media/local_opus.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 3 || size > 8192) return 0;
  static auto decoder = orv::LocalOpusDecoder::create({2, 48'000, {}});
  if (!decoder) __builtin_trap();
  std::span<std::uint8_t const> const packet(data + 2, size - 2);
  (void)orv::opus_packet_fault(packet);
  auto const decoded = (*decoder)->decode({packet, data[0] * 16u, data[1] * 16u});
  if (decoded && (*decoder)->frames() > (*decoder)->capacity()) __builtin_trap();
  return 0;
}
