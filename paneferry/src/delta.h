#pragma once

#include "roots.h"

#include <chrono>
#include <string>

namespace pf {

inline constexpr std::chrono::milliseconds kRootDeltaWait{300};
inline constexpr std::chrono::milliseconds kRootDeltaPoll{30};
inline constexpr std::chrono::milliseconds kRootDeltaSettle{60};
inline constexpr int kRootDeltaSettleSnapshots = 3;

struct SettleResult {
  RootSnapshot snapshot;
  std::string source;  // "snapshot", "win-poll" or "win-event+snapshot"
  Json changes = Json::array();
};

// Waits up to 300 ms for the roots of `pid` to change against `before`, then lets them settle.
HelperResult<SettleResult> wait_for_root_delta(HelperContext& context, std::uint32_t pid, RootSnapshot const& before,
                                               std::uint64_t cursor);
// The roots that appeared, closed or took the focus, the foreground application if it moved to another
// process, then the window changes not already said by those.
Json root_delta(RootSnapshot const& before, RootSnapshot const& after, std::uint32_t pid, Json const& window_changes);
Json root_change_record(std::string const& change, Json const& root);

}  // namespace pf
