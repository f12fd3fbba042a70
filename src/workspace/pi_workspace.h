#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/guarded.h"
#include "support/result.h"

namespace orv {

inline constexpr std::string_view kPiWorkspaceUnavailableText = "Pi 工作区状态不可用";

// Task id (exactly as given) to the task's workspace folder. A cheap, copyable handle; other subsystems look
// tasks up here. Every operation fails with kPiWorkspaceUnavailableText when the mutex is poisoned.
class PiWorkspaceRegistry {
 public:
  PiWorkspaceRegistry();

  // Replaces any previous folder of the task.
  Status insert(std::string const& task_id, std::filesystem::path workspace) const;
  // True when the task had an entry.
  Result<bool> remove(std::string const& task_id) const;
  Result<std::optional<std::filesystem::path>> lookup(std::string const& task_id) const;
  Result<bool> any_registered() const;

  void poison_for_testing() const { shared_->poison_for_testing(); }

 private:
  using Map = std::unordered_map<std::string, std::filesystem::path>;
  std::shared_ptr<Guarded<Map>> shared_;
};

}  // namespace orv
