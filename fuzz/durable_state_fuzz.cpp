// The durable workspace state reader: workspace-state-v1.json as a load or a save reads it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "workspace/durable_workspace_state.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > orv::kMaxDurableStateBytes + 1) return 0;  // the reader never reads more than this
  std::string_view const bytes(reinterpret_cast<char const*>(data), size);
  auto snapshot = orv::decode_durable_state_file(bytes);
  if (snapshot) {
    // An accepted snapshot passes its checks, and its written form reads back equal.
    if (!orv::validate_durable_snapshot(*snapshot)) __builtin_trap();
    auto const text = orv::durable_snapshot_text(*snapshot);
    if (text.size() <= orv::kMaxDurableStateBytes) {
      auto again = orv::decode_durable_state_file(text);
      if (!again || *again != *snapshot) __builtin_trap();
    }
  }
  return 0;
}
