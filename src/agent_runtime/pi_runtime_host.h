#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "support/json.h"

namespace orv {

class AppHandle;

// What the agent runtime needs of the application: broadcasting interface events and the log folder. The
// threads of a task hold it for as long as they run.
class PiRuntimeHost {
 public:
  virtual ~PiRuntimeHost() = default;
  virtual void emit(std::string_view event, Json const& payload) = 0;
  // The application's log folder; empty when it cannot be determined.
  virtual std::filesystem::path log_dir() const = 0;
};

// The application as a runtime host. The application lives for the whole run, so the host only refers to it.
std::shared_ptr<PiRuntimeHost> pi_runtime_host(AppHandle& app);

}  // namespace orv
