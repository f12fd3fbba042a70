/*
 * Answers account queries mostly by handing them on: the status read runs on the blocking pool,
 * while the saved login and the token clearing run on the caller's thread. The to_json overloads
 * write an absent optional as null, so their keys are present in every reply.
 */
#include "accounts/provider_commands.h"

#include "accounts/session_credentials.h"
#include "host/app_handle.h"
#include "support/thread_pool.h"

namespace orv {

Result<ProviderStatus> provider_get(AppHandle& app) {
  // read_provider_status never fails: a failure here is the job's own (an exception escaped it).
  auto status = run_blocking<ProviderStatus>([&app]() -> Result<ProviderStatus> { return read_provider_status(app); });
  if (!status) {
    // The job's own error is replaced by the fixed text, so its details do not reach the caller.
    return fail(std::string(kProviderStatusJobFailedText));
  }
  return status;
}

Result<SavedLogin> provider_saved_login(AppHandle& app) {
  auto vault = ORV_TRY(managed_vault(app));
  return vault_saved_login(*vault);
}

Status provider_clear_billing_session(AppHandle& app) { return clear_access_token(app); }

NetworkRoute update_network_route() { return NetworkRoute{}; }

OrderedJson to_json(SavedLogin const& saved) {
  return OrderedJson{{"username", saved.username ? OrderedJson(*saved.username) : OrderedJson(nullptr)},
                     {"passwordSaved", saved.password_saved}};
}

OrderedJson to_json(NetworkRoute const& route) {
  return OrderedJson{{"proxyUrl", route.proxy_url ? OrderedJson(*route.proxy_url) : OrderedJson(nullptr)}};
}

}  // namespace orv
