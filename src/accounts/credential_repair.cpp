#include "accounts/credential_repair.h"

#include <cerrno>
#include <filesystem>
#include <unistd.h>

#include "accounts/account_session.h"
#include "accounts/local_vault.h"
#include "host/app_handle.h"
#include "layout/data_folder_layout.h"
#include "support/os_error.h"
#include "workspace/pi_workspace.h"

namespace orv {
namespace {

namespace fs = std::filesystem;


// The login, then the runtime's copies of the model settings.
Status clear_login_and_runtime_files(AppHandle& app) {
  auto session = managed_account_session(app);
  Status pending = session ? (*session)->clear_login() : Status(fail(session.error()));
  auto const data_folder = ORV_TRY(resolve_data_folder(app));
  for (auto const& path : {data_folder.agent_models_config(), data_folder.agent_runtime_config()}) {
    keep_first_failure(pending, remove_file_if_present(path));
  }
  return pending;
}

// Whether the agent runtime has any task registered; a program without the runtime has none.
Result<bool> agent_tasks_registered(AppHandle& app) {
  auto registry = app.state().try_get<PiWorkspaceRegistry>();
  if (!registry) {
    return false;
  }
  auto any = registry->any_registered();
  if (!any) {
    return fail(std::string(kTaskStateUnavailableText));
  }
  return *any;
}

}  // namespace

Status clear_login_session(AppHandle& app) { return clear_login_and_runtime_files(app); }

Status clear_model_session(AppHandle& app) {
  Status key_cleared = clear_model_api_key(app);
  auto const data_folder = ORV_TRY(resolve_data_folder(app));
  ORV_TRY(remove_file_if_present(data_folder.agent_runtime_config()));
  return key_cleared;
}

Status reset_damaged_credentials(AppHandle& app, bool confirmed) {
  if (!confirmed) {
    return fail(std::string(kResetNotConfirmedText));
  }
  auto session = ORV_TRY(managed_account_session(app));
  // Never waits: a renewal in flight may take up to two client time-outs.
  if (session->renewal_in_flight()) {
    return fail(std::string(kResetDuringRefreshText));
  }
  auto tasks = ORV_TRY(agent_tasks_registered(app));
  if (tasks) {
    return fail(std::string(kResetWithTasksText));
  }
  auto vault = ORV_TRY(managed_vault(app));
  ORV_TRY(vault_reset_damaged_store(*vault));
  return clear_login_and_runtime_files(app);
}

}  // namespace orv
