#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "agent_runtime/pi_runtime_state.h"
#include "support/process.h"
#include "support/result.h"
#include "workspace/pi_workspace.h"

namespace orv {

class PiRuntimeHost;

struct PiProcessStart {
  std::string task_id;
  SpawnOptions spawn;                   // its standard streams are made pipes, in the child's own group
  std::filesystem::path workspace;      // recorded in PiWorkspaceRegistry
};

// Starts a runtime child and registers it: takes its generation, inserts the entry (the task must not be
// registered: "Pi 任务正在创建，请稍候"), starts the watchdog, records the workspace and starts both output
// readers. Writes no frame. The caller holds pi_lifecycle_lock(). Answers the generation; a child that cannot
// be started answers "Pi Runtime 启动失败（{program}）：{system error}".
Result<std::uint64_t> start_pi_process(std::shared_ptr<PiRuntimeHost> host, PiRuntimeState const& state,
                                       PiWorkspaceRegistry const& workspaces, PiProcessStart start);

}  // namespace orv
