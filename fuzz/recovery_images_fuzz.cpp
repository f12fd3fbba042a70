// The checks of a recovery cache call and the reference parser: texts the interface sends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "images/recovery_images.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  std::string const text(reinterpret_cast<char const*>(data), size);
  if (auto name = orv::parse_recovery_reference(text)) {
    if (name->empty() || name->size() > 79 || name->find('/') != std::string::npos) __builtin_trap();
  }
  auto items = orv::check_recovery_images({text});
  if (items && items->size() != 1) __builtin_trap();
  return 0;
}
