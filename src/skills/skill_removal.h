#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace orv {

class AppHandle;

// 1 to 128 bytes of ASCII letters, digits, "_" and "-".
bool is_valid_marketplace_skill_id(std::string_view id);

// Removes a marketplace ("orvendale-market-<id>" with its digest marker) or platform ("orvendale-public-<name>")
// skill folder that lies directly in the agent home's skills folder and whose manifest declares `name`.
Status uninstall_platform_skill(AppHandle& app, std::string_view path, std::string_view name,
                                std::optional<std::string> const& marketplace_id);
// Removes a personal skill folder (named by its skill, not reserved) directly in the agent home's skills folder.
Status delete_personal_skill(AppHandle& app, std::string_view path, std::string_view name);

}  // namespace orv
