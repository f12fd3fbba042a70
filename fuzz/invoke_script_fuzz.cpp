// Script lines of `orvendale-invoke --script`, parsed with their real limits, and matched against themselves.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "invoke/invoke_script.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  std::string_view const line(reinterpret_cast<char const*>(data), size);
  auto step = orv::parse_invoke_script_line(line);
  if (step) {
    if (auto const* wait = std::get_if<orv::InvokeWait>(&*step)) (void)orv::invoke_payload_matches(wait->match, wait->match);
  }
  return 0;
}
