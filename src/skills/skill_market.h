#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace orv {

class AppHandle;

// 1 to 20 ASCII digits, or exactly 24 hexadecimal digits of either case; tested as received.
bool is_valid_submission_id(std::string_view id);

struct SkillSubmissionInput {
  std::string source_path;
  std::string display_name;
  std::string reason;
  bool confirmed_safe = false;
  std::string capability_type;
  std::optional<std::string> expert_profile;
};

// Checks the listing texts and the confirmation (before any file is read), packs the skill and sends it to
// `path` as "Skill 投稿"; the service's answer whole.
Result<Json> submit_skill_package(AppHandle& app, std::string_view path, SkillSubmissionInput const& input);

}  // namespace orv
