#pragma once

#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace orv {

// Where agent tools keep a project's skills, searched in this order.
inline constexpr std::array<std::string_view, 7> kProjectSkillRoots{
    ".omp/skills", ".pi/skills", ".agent/skills", ".agents/skills", ".claude/skills", ".gemini/skills", ".github/skills"};
inline constexpr std::size_t kMaxProjectSkills = 64;

// The project's skill folders: a skills root that is itself a skill, else its direct subfolders holding a
// SKILL.md file, in root order and then listing order. Reads listings and file kinds only.
Result<std::vector<std::filesystem::path>> scan_project_skills(std::filesystem::path const& workspace);

}  // namespace orv
