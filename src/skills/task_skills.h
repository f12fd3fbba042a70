#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "support/result.h"

namespace orv {

class AppHandle;
struct PiTaskServices;

// A new task is told at most this many skill names; the rest are dropped silently.
inline constexpr std::size_t kMaxTaskSkillNames = 64;

// The skills a new task may use when its create command names none: the enabled skills of the agent home's
// "skills" folder and of the workspace's project skill folders, by name, ascending bytes, no repeats, at most
// kMaxTaskSkillNames. Fails with "内置 Skill {} 加载失败：{}" when a built-in skill folder cannot be read and its
// title is not disabled, with the project scan's text, or with the load message of the first project skill
// that cannot be read. Other broken agent-home skills are passed over (the skill list shows them).
Result<std::vector<std::string>> resolve_task_skills(AppHandle& app, std::filesystem::path const& agent_home,
                                                     std::filesystem::path const& workspace);

// Fills the task services' scan of the project's skill folders and their skill resolution.
void fill_task_skill_services(PiTaskServices& services);

}  // namespace orv
