#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/result.h"

namespace orv {

// The session file a task resumes: nothing for an absent or blank text, else the canonical path of a regular
// file inside {agent home}/sessions, or one finished error text.
Result<std::optional<std::string>> validate_pi_session_path(std::optional<std::string> const& session_path,
                                                            std::filesystem::path const& agent_home);

}  // namespace orv
