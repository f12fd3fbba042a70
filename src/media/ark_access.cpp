/*
 * Supplies the settings, credentials, endpoint ids and HTTP client needed to call the Ark service.
 * ark_settings() takes a snapshot of the build settings, or of an override set by tests, and the
 * other functions work on that snapshot or on text passed in. The key comes from the environment
 * first and from the credentials text second. The override is the only shared state, and a mutex
 * guards it.
 */
#include "media/ark_access.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "build_settings.h"
#include "support/text.h"

namespace orv {
namespace {

std::mutex ark_settings_mutex;
std::optional<ArkSettings> ark_settings_override;

// The array must end with a null pointer, which is the only thing that stops the loop. Empty
// strings are kept, because an endpoint's position ties it to its model.
std::vector<std::string> endpoint_list(char const* const* ids) {
  std::vector<std::string> list;
  for (; *ids != nullptr; ++ids) list.emplace_back(*ids);
  return list;
}

}  // namespace

ArkSettings ark_settings() {
  std::lock_guard lock(ark_settings_mutex);
  // Returns a copy made under the lock, so a caller's settings stay intact when the override is
  // replaced later.
  if (ark_settings_override) return *ark_settings_override;
  return ArkSettings{
      .base_url = build_settings::kArkBaseUrl,
      .image_endpoints = endpoint_list(build_settings::kArkImageEndpoints),
      .video_endpoints = endpoint_list(build_settings::kArkVideoEndpoints),
      .credentials = build_settings::kServiceCredentials,
      .default_gateway_model = build_settings::kDefaultGatewayModelId,
  };
}

void set_ark_settings_for_testing(std::optional<ArkSettings> settings) {
  std::lock_guard lock(ark_settings_mutex);
  ark_settings_override = std::move(settings);
}

Result<std::string> builtin_credential_value(std::string_view credentials, std::string_view name) {
  std::string_view rest = credentials;
  while (!rest.empty()) {
    auto const end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    auto const equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (trim_unicode_whitespace(line.substr(0, equals)) != name) continue;
    std::string_view const value = trim_unicode_whitespace(line.substr(equals + 1));
    // A blank value does not end the search, so a later line of the same name can still supply
    // one. For the name A, the lines "A=" and "A=x=y" give "x=y": the first is passed over and the
    // second is split at its first equals sign.
    if (!value.empty()) return std::string(value);
  }
  return fail(std::string(kCredentialsMissingText));
}

Result<std::string> builtin_credential_value(std::string_view name) {
  return builtin_credential_value(ark_settings().credentials, name);
}

Result<std::string> read_ark_api_key() { return read_ark_api_key(ark_settings().credentials); }

Result<std::string> read_ark_api_key(std::string_view credentials) {
  // An unset, blank or badly encoded variable is not an error here; the lookup goes on to the
  // credentials text.
  if (char const* value = std::getenv("ARK_API_KEY"); value != nullptr && is_valid_utf8(value)) {
    std::string_view const key = trim_unicode_whitespace(value);
    if (!key.empty()) return std::string(key);
  }
  return builtin_credential_value(credentials, "ARK_API_KEY");
}

Result<std::string> ark_endpoint_for_model(ArkSettings const& settings, std::string_view model, ArkModelTable table) {
  // Model and endpoint are paired by index, so the two lists must keep the same order. The third
  // video model needs video_endpoints[2]; with only two endpoints set, 2 < 2 fails and the model
  // is reported as unsupported.
  auto lookup = [&](auto const& models, std::vector<std::string> const& endpoints) -> std::optional<std::string> {
    for (std::size_t i = 0; i < models.size(); ++i) {
      if (models[i] != model) continue;
      // A model whose endpoint this build does not set is not offered.
      if (i < endpoints.size() && !endpoints[i].empty()) return endpoints[i];
      return std::nullopt;
    }
    return std::nullopt;
  };
  auto found = table == ArkModelTable::Image ? lookup(kArkImageModels, settings.image_endpoints)
                                             : lookup(kArkVideoModels, settings.video_endpoints);
  if (!found) return fail(fmt::format("不支持的模型：{}", model));
  return std::move(*found);
}

Result<HttpClient> build_ark_client(ArkSettings const& settings) {
  HttpClientOptions options;
  options.time_limit = settings.client_time_limit;
  options.answer_time_limit = settings.client_time_limit;
  auto client = HttpClient::build(std::move(options));
  if (!client) return fail("无法初始化生成服务");
  return std::move(*client);
}

}  // namespace orv
