#pragma once

#include <array>
#include <string_view>

namespace orv {

// Settings of the build that belong to the model gateway deployment, not to the program's logic.

// The gateway's own model tier ids that get the native tools (hosted web search, server-side compaction,
// the priority service tier), matched like the public model ids. The first is the gateway's default chat
// model.
inline constexpr std::array<std::string_view, 4> kNativeTierModelIds = {
    "orvendale-auto",
    "orvendale-pro",
    "orvendale-fast",
    "orvendale-max",
};

// The model the web search asks for: the gateway's default tier.
inline constexpr std::string_view kWebSearchModel = kNativeTierModelIds[0];

}  // namespace orv
