#include "accounts/credential_repair.h"

#include <cerrno>
#include <filesystem>
#include <unistd.h>

#include "accounts/local_vault.h"
#include "accounts/provider_settings.h"
#include "accounts/session_credentials.h"
#include "accounts/session_refresh.h"
#include "agent_runtime/pi_workspace.h"
#include "agent_runtime/runtime_paths.h"
#include "host/app_handle.h"
#include "support/os_error.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// A file that is already gone counts as removed. A folder in its place is never removed with it.
Status remove_if_present(fs::path const& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
    return ok();
  }
  return fail(last_os_error_text());
}

void keep_first_failure(Status& pending, Status next) {
  if (pending && !next) {
    pending = std::move(next);
  }
}

// clear_login_session's work; the caller holds the refresh lock.
Status clear_login_session_locked(AppHandle& app) {
  Status pending = clear_model_api_key(app);
  keep_first_failure(pending, clear_access_token(app));
  keep_first_failure(pending, clear_refresh_token(app));

  auto settings = provider_settings_path(app);
  if (!settings) {
    return fail(std::move(settings.error()));
  }
  auto models = resolve_omp_home(app);
  if (!models) {
    return fail(std::move(models.error()));
  }
  auto config = resolve_omp_home(app);
  if (!config) {
    return fail(std::move(config.error()));
  }
  for (auto const& path : {*settings, *models / kModelsConfigFileName, *config / kRuntimeConfigFileName}) {
    keep_first_failure(pending, remove_if_present(path));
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

Status clear_login_session(AppHandle& app) {
  auto const refresh_lock = hold_refresh_lock(app);
  return clear_login_session_locked(app);
}

Status clear_model_session(AppHandle& app) {
  Status key_cleared = clear_model_api_key(app);
  auto home = resolve_omp_home(app);
  if (!home) {
    return fail(std::move(home.error()));
  }
  if (auto removed = remove_if_present(*home / kRuntimeConfigFileName); !removed) {
    return removed;
  }
  return key_cleared;
}

Status reset_damaged_credentials(AppHandle& app, bool confirmed) {
  if (!confirmed) {
    return fail(std::string(kResetNotConfirmedText));
  }
  auto session = app.state().try_get<SessionCredentials>();
  if (!session) {
    return fail(std::string(kRefreshStateUnavailableText));
  }
  // Never waits: a renewal in flight may take up to two client time-outs.
  auto const refresh_lock = session->refresh_lock.try_lock_ignoring_poison();
  if (!refresh_lock || session->refresh_lock.is_poisoned()) {
    return fail(std::string(kResetDuringRefreshText));
  }
  auto tasks = agent_tasks_registered(app);
  if (!tasks) {
    return fail(std::move(tasks.error()));
  }
  if (*tasks) {
    return fail(std::string(kResetWithTasksText));
  }
  auto vault = managed_vault(app);
  if (!vault) {
    return fail(std::move(vault.error()));
  }
  if (auto reset = vault_reset_damaged_store(**vault); !reset) {
    return reset;
  }
  return clear_login_session_locked(app);
}

}  // namespace orv
