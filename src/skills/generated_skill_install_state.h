#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/guarded.h"
#include "support/result.h"

namespace orv {

inline constexpr std::string_view kGeneratedSkillStateUnavailableText = "Skill 安装状态不可用";

// (threadId, callId) exactly as received, to the cancel flag the running install job reads.
using GeneratedSkillInstallMap = std::map<std::pair<std::string, std::string>, std::shared_ptr<std::atomic<bool>>>;

// The running installs of generated skills.
struct GeneratedSkillInstallState {
  std::shared_ptr<Guarded<GeneratedSkillInstallMap>> installs = std::make_shared<Guarded<GeneratedSkillInstallMap>>();
};

// One registered install. Releasing it removes the entry, unless the map's lock is poisoned by then.
class GeneratedSkillInstallGuard {
 public:
  GeneratedSkillInstallGuard(std::shared_ptr<Guarded<GeneratedSkillInstallMap>> installs,
                             std::pair<std::string, std::string> key, std::shared_ptr<std::atomic<bool>> cancel)
      : installs_(std::move(installs)), key_(std::move(key)), cancel_(std::move(cancel)) {}
  GeneratedSkillInstallGuard(GeneratedSkillInstallGuard&&) noexcept = default;
  GeneratedSkillInstallGuard& operator=(GeneratedSkillInstallGuard&&) = delete;
  ~GeneratedSkillInstallGuard() {
    if (!installs_) return;
    if (auto map = installs_->lock()) (*map)->erase(key_);
  }

  std::atomic<bool> const& cancel_flag() const { return *cancel_; }

 private:
  std::shared_ptr<Guarded<GeneratedSkillInstallMap>> installs_;
  std::pair<std::string, std::string> key_;
  std::shared_ptr<std::atomic<bool>> cancel_;
};

// Registers the key with a fresh flag; "这个 Skill 安装请求正在执行" when it runs already.
Result<GeneratedSkillInstallGuard> begin_generated_skill_install(GeneratedSkillInstallState const& state,
                                                                 std::string const& thread_id, std::string const& call_id);

// Flags every install of the thread, or only those whose call id, trimmed, equals the trimmed `call_id`
// when that is not blank. Nothing matching is no failure.
Status cancel_generated_skill_install(GeneratedSkillInstallState const& state, std::string_view thread_id,
                                      std::optional<std::string> const& call_id);

}  // namespace orv
