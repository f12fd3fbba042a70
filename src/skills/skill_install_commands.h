#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "skills/commands.gen.h"
#include "skills/generated_skill_install_state.h"
#include "skills/personal_skill_install.h"
#include "support/result.h"

namespace orv {

class AppHandle;
class PiWorkspaceRegistry;

// The arguments of install_generated_skill, as declared.
using GeneratedSkillRequest = InstallGeneratedSkillArgs;

using GeneratedSkillJob = std::function<Result<InstalledSkillResult>(
    AppHandle&, std::filesystem::path const&, PersonalCapabilityType, std::atomic<bool> const&)>;

// The body of install_generated_skill: confines the folder to the task's workspace, registers the install
// under (threadId, callId) for the time of `job` (install_generated_skill_job in the program) on the blocking
// pool, and answers its result.
Result<InstalledSkillResult> install_generated_skill_command(AppHandle& app, PiWorkspaceRegistry const& workspaces,
                                                             GeneratedSkillInstallState const& state,
                                                             GeneratedSkillRequest const& request,
                                                             GeneratedSkillJob const& job);

}  // namespace orv
