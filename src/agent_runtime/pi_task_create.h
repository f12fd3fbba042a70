#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_runtime/pi_runtime_state.h"
#include "agent_runtime/pi_task_args.h"
#include "agent_runtime/runtime_paths.h"
#include "layout/bundled_runtimes.h"
#include "support/json.h"
#include "support/result.h"
#include "workspace/pi_workspace.h"

namespace orv {

class AppHandle;
class PiRuntimeHost;

// Where the runtime child is found: {resources}/pi-runtime/node runs pi-sdk-runtime.mjs of the same folder,
// or of the resource folder itself when the pi-runtime folder lacks it.
struct PiRuntimeLocation {
  std::filesystem::path base;
  std::filesystem::path node;
  std::filesystem::path script;
};
PiRuntimeLocation locate_pi_runtime(std::filesystem::path const& resource_dir);

// What the create frame's payload holds besides the arguments.
struct PiCreateContext {
  std::filesystem::path workspace;                    // W, the runtime's working folder
  std::filesystem::path agent_home;                   // H
  std::optional<std::string> session_path;            // S
  std::vector<std::string> enabled_skill_names;
  std::vector<std::filesystem::path> project_skills;  // in the order found
  ExtensionSettings extensions;
};

// The "create" payload: every key always present, null for an argument without a value.
Json pi_create_frame_payload(PiTaskCreateArgs const& args, PiCreateContext const& context);

// What the child is told through its environment besides the bundled runtimes.
struct PiAgentEnvironment {
  std::filesystem::path agent_home;
  std::filesystem::path runtime_log;
  std::string model_api_key;
  std::string model_base_url;
  std::string request_headers_json;
  std::vector<std::pair<std::string, std::string>> computer_use;
  std::optional<std::string> github_token;
};
// The agent variables, the managed-socket flag, the computer-use pairs and the GitHub token, in this order.
void apply_pi_agent_env(PiAgentEnvironment const& agent, LaunchEnvironment& environment);

// Makes sure one runtime child runs for the task: reuses a live one, else prepares the workspace, the agent
// home, skills, session and environment, starts and registers the child and sends it the "create" frame.
// Answers nothing or one finished error text; a failure leaves nothing of this call registered.
Status create_pi_task(AppHandle& app, std::shared_ptr<PiRuntimeHost> host, PiRuntimeState const& state,
                      PiWorkspaceRegistry const& workspaces, PiTaskCreateArgs const& args);
Status create_pi_task(AppHandle& app, PiRuntimeState const& state, PiWorkspaceRegistry const& workspaces,
                      PiTaskCreateArgs const& args);

}  // namespace orv
