#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <string_view>

#include "build_settings.h"

namespace orv {

// Settings of the build that belong to the model gateway deployment, not to the program's logic: they come
// from the build's cache variables ORV_NATIVE_TIER_MODEL_IDS and ORV_WEB_SEARCH_MODEL.

// The gateway's own model tier ids that get the native tools (hosted web search, server-side compaction,
// the priority service tier), matched like the public model ids. The first is the gateway's default chat
// model. None in a build that names no tiers.
inline constexpr std::size_t kNativeTierModelCount = std::size(build_settings::kNativeTierModelIds) - 1;
inline constexpr auto kNativeTierModelIds = [] {
  std::array<std::string_view, kNativeTierModelCount> ids{};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ids[i] = build_settings::kNativeTierModelIds[i];
  }
  return ids;
}();

// The model the web search asks for: the gateway's default tier; empty when the build names none.
inline constexpr std::string_view kWebSearchModel = build_settings::kWebSearchModel;

}  // namespace orv
