// The arguments of a call from a page, read as the dispatcher reads them: the strict reader with its nesting
// limit, byte members, and buffer markers against two small buffers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/call_arguments.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static constexpr std::array<std::string_view, 2> kByteMembers = {"bytes", "audio"};
  orv::UnreadArguments arguments;
  arguments.json = orv::CallText(std::string(reinterpret_cast<char const*>(data), size));
  arguments.buffers = {orv::CallText(std::string("\x01\x02\x03", 3)), orv::CallText()};
  auto read = orv::read_call_arguments(std::move(arguments), kByteMembers);
  (void)read;
  return 0;
}
