#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace orv {

class AppHandle;

inline constexpr std::string_view kSkillJobFailedFormat = "Skill 后台任务异常：{}";

// One page of the account service's public skill directory, its JSON answer passed through whole. `page` 0
// reads as 1 and `limit` is kept within 1..100; `search` goes out as received (absent: empty). `viewer` asks
// as the signed-in user (bearer token, one renewal); otherwise the request is anonymous.
Result<Json> fetch_public_skill_directory(AppHandle& app, std::uint32_t page, std::uint32_t limit,
                                          std::optional<std::string> const& search, bool viewer);

}  // namespace orv
