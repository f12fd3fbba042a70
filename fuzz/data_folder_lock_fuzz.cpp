// The pid text of a data folder's lock file, as another process of the user may have left it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/data_folder_lock.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  (void)orv::parse_lock_holder(std::string_view(reinterpret_cast<char const*>(data), size));
  return 0;
}
