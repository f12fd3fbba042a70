/*
 * Lets the agent runtime reach the application through a small adapter that forwards events and
 * the log folder.
 */
#include "agent_runtime/pi_runtime_host.h"

#include "host/app_handle.h"

namespace orv {

namespace {

class AppRuntimeHost final : public PiRuntimeHost {
 public:
  explicit AppRuntimeHost(AppHandle& app) : app_(app) {}
  void emit(std::string_view event, Json const& payload) override { app_.emit(event, payload); }
  std::filesystem::path log_dir() const override { return app_.app_log_dir(); }

 private:
  // A plain reference, so the application must outlive every holder of the host.
  AppHandle& app_;
};

}  // namespace

std::shared_ptr<PiRuntimeHost> pi_runtime_host(AppHandle& app) { return std::make_shared<AppRuntimeHost>(app); }

}  // namespace orv
