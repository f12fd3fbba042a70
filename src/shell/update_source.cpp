/*
 * Checks that the app configuration names this build's own update endpoint and nothing else. The
 * one-argument form supplies the built-in endpoint and leaves the comparison to the other, which
 * answers every mismatch with the same text, so a caller cannot tell which check refused.
 */
#include "shell/update_source.h"

#include "build_settings.h"

namespace orv {

std::string_view official_updater_endpoint() { return build_settings::kUpdaterEndpoint; }

Status verify_updater_endpoint(AppConfig const& config) {
  return verify_updater_endpoint(config, official_updater_endpoint());
}

Status verify_updater_endpoint(AppConfig const& config, std::string_view official_endpoint) {
  auto updater = config.plugins.find("updater");
  if (updater == config.plugins.end() || !updater->second.is_object()) {
    return fail(std::string(kUpdateSourceInvalidText));
  }
  auto endpoints = updater->second.find("endpoints");
  // The size is checked before front(), which must not be called on an empty array. Two entries
  // fail even when one is official.
  if (endpoints == updater->second.end() || !endpoints->is_array() || endpoints->size() != 1) {
    return fail(std::string(kUpdateSourceInvalidText));
  }
  Json const& endpoint = endpoints->front();
  // A build without an official feed must not accept an empty one.
  if (official_endpoint.empty() || !endpoint.is_string() ||
      endpoint.get_ref<std::string const&>() != official_endpoint) {
    return fail(std::string(kUpdateSourceInvalidText));
  }
  return ok();
}

}  // namespace orv
