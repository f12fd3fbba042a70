#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "accounts/local_vault.h"
#include "accounts/provider_settings.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

class AppHandle;

// The reply of update_network_route: the program routes no traffic through a proxy of its own.
struct NetworkRoute {
  std::optional<std::string> proxy_url;
};

inline constexpr std::string_view kProviderStatusJobFailedText = "私有 API 状态读取任务失败";

// None of these commands takes arguments; any sent are ignored.

// Waits for its work on the blocking pool (call it from a worker): a job that ends abnormally answers
// kProviderStatusJobFailedText.
Result<ProviderStatus> provider_get(AppHandle& app);
Result<SavedLogin> provider_saved_login(AppHandle& app);
// The session forgets its access token; the vault's refresh token stays, so the next account-service call
// refreshes first.
Status provider_clear_billing_session(AppHandle& app);
NetworkRoute update_network_route();

OrderedJson to_json(SavedLogin const& saved);
OrderedJson to_json(NetworkRoute const& route);

}  // namespace orv
