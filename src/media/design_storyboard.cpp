/*
 * Checks and trims a storyboard prompt, then asks a chat model for the text, with a second model
 * as fallback.
 */
#include "media/design_storyboard.h"

#include <fmt/format.h>

#include "account_service/models_catalog.h"
#include "chat/chat_completion.h"
#include "support/text.h"

namespace orv {

OrderedJson to_json(DesignStoryboardResult const& result) {
  return OrderedJson{{"text", result.text}, {"model", result.model}};
}

std::vector<ChatMessageInput> storyboard_user_message(std::string text) {
  return {ChatMessageInput{.role = "user", .text = std::move(text), .images = {}}};
}

Result<DesignStoryboardResult> design_storyboard_complete(AppHandle& app, std::string_view prompt,
                                                          std::string_view default_gateway_model) {
  std::string const text(trim_unicode_whitespace(prompt));
  if (text.empty()) return fail("创作描述不能为空");
  if (count_scalar_values(text) > kStoryboardPromptMaxScalars) return fail("创作描述不能超过 8000 个字符");
  auto first = run_chat_completion(app, std::string(kStoryboardModel), std::string(kStoryboardEffort),
                                   storyboard_user_message(text));
  // The result names the model that answered, so a caller can tell when the fallback was used.
  if (first) return DesignStoryboardResult{std::move(*first), std::string(kStoryboardModel)};
  std::string const fallback = load_cached_catalog_models(app).value_or(std::string(default_gateway_model));
  // Repeats the same message and effort; should the fallback be the storyboard model itself, this
  // is a plain second try.
  auto second = run_chat_completion(app, fallback, std::string(kStoryboardEffort), storyboard_user_message(text));
  if (second) return DesignStoryboardResult{std::move(*second), fallback};
  // Reports the first attempt's error; the second one's is dropped.
  return fail(fmt::format("创作模型暂时不可用：{}", first.error()));
}

}  // namespace orv
