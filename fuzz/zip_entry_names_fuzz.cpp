#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.h"
#include "skills/zip_entry_names.h"
#include "support/text.h"

// The central directory name reader over one archive held in memory, and the decoding of every name it
// finds: a decoded name is always UTF-8.
extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  auto const names = orv::read_zip_directory_names(std::span<std::uint8_t const>(data, size));
  if (!names) return 0;
  ORV_FUZZ_CHECK(names->size() <= size / 46);
  for (auto const& name : *names) {
    if (auto decoded = orv::decode_zip_entry_name(name)) ORV_FUZZ_CHECK(orv::is_valid_utf8(*decoded));
  }
  return 0;
}
