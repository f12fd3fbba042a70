#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_model.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

class AppHandle;

inline constexpr std::string_view kStoryboardModel = "glm-5.2";
inline constexpr std::string_view kStoryboardEffort = "medium";
inline constexpr std::size_t kStoryboardPromptMaxScalars = 8000;

struct DesignStoryboardResult {
  std::string text;
  std::string model;
};
OrderedJson to_json(DesignStoryboardResult const& result);

// One user message holding the text, without images.
std::vector<ChatMessageInput> storyboard_user_message(std::string text);

// The storyboard model first; after any failure once more with the cached catalogue's default model (read
// only then) or the build's default gateway model. Blocks for up to two chat completions.
Result<DesignStoryboardResult> design_storyboard_complete(AppHandle& app, std::string_view prompt,
                                                          std::string_view default_gateway_model);

}  // namespace orv
