// A recorded clip as the interface sends it: bytes of any container, demuxed and decoded to a WAV file.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/audio_extraction.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > 1 << 20) return 0;
  static std::atomic<bool> const cancel{false};
  std::vector<std::uint8_t> bytes(data, data + size);
  // The output is not kept: /dev/null takes the writes and the header patches alike.
  (void)orv::extract_audio_bytes_to_wav(std::move(bytes), "webm", "/dev/null", cancel,
                                        {.max_samples = 16'000 * 60});
  return 0;
}
