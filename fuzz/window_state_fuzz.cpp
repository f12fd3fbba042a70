// The main window's state file as the program reads it when it builds the window.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/window_state.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  std::string_view const bytes(reinterpret_cast<char const*>(data), size);
  auto geometry = orv::parse_window_state(bytes);
  if (geometry) {
    // What was read is written back in the same form and reads back equal.
    auto again = orv::parse_window_state(orv::window_state_text(*geometry));
    if (!again || *again != *geometry) __builtin_trap();
  }
  return 0;
}
