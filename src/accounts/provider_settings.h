#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace orv {

class AppHandle;

// The account record of `provider-settings.json`; no secret lives here.
struct ProviderSettings {
  std::string base_url;  // normalised by validate_model_gateway_url
  std::optional<std::string> username;
  std::optional<double> points;
  std::optional<std::string> expires_at;
  std::optional<std::string> device_id;
  std::optional<std::string> avatar_url;

  friend bool operator==(ProviderSettings const&, ProviderSettings const&) = default;
};

struct ProviderIdentity {
  std::string provider;  // lower case
  std::optional<std::string> display_name;
  std::optional<std::string> verified_at;
  std::optional<std::string> last_login_at;
};

// The account status shown to the interface.
struct ProviderStatus {
  std::string base_url;
  bool configured = false;
  bool billing_authenticated = false;
  std::optional<std::string> username;
  std::optional<double> points;
  std::optional<std::string> expires_at;
  std::optional<std::string> avatar_url;
  std::optional<std::vector<ProviderIdentity>> identities;
};

inline constexpr std::string_view kProviderNotConfiguredText = "尚未配置私有 API";
inline constexpr std::string_view kGatewayUrlInvalidText = "模型网关地址无效";
inline constexpr std::string_view kGatewayUrlRefusedText =
    "模型网关必须使用 HTTPS（本机地址除外），且不能包含凭据、查询或片段";

Result<std::filesystem::path> provider_settings_path(AppHandle& app);

// Reads the file afresh at every call; the gateway address comes back normalised.
Result<ProviderSettings> load_provider_settings(AppHandle& app);
// The file's reader: a fault answers "<what> at line L column C" and nothing else.
Result<ProviderSettings> parse_provider_settings(std::string_view text);
// The file's layout: two-space indentation, every key in order, absent as null, no final newline.
std::string provider_settings_to_json(ProviderSettings const& settings);
// Replaces the whole file atomically (write_file_atomic); the failure is the system's error text.
Status save_provider_settings(AppHandle& app, ProviderSettings const& settings);

// The caller's text, trimmed and without trailing slashes, when it names an https gateway (or http on
// localhost, 127.0.0.1 or [::1]) without credentials, query or fragment.
Result<std::string> validate_model_gateway_url(std::string_view text);

// A website login token (a JWT: "eyJ" and exactly two dots) is never a model key.
bool looks_like_website_login_token(std::string_view key);

// Never fails: what cannot be read is left out. Writes two "[provider]" lines to standard error.
ProviderStatus read_provider_status(AppHandle& app);

OrderedJson to_json(ProviderIdentity const& identity);
OrderedJson to_json(ProviderStatus const& status);

}  // namespace orv
