#include <cstddef>
#include <cstdint>
#include <string_view>

#include "skills/github_plugin.h"

// The GitHub connector's readers: the user endpoint's answer (at most kMaxGithubUserAnswerBytes), the settings
// file (at most kMaxGithubPluginSettingsBytes) and the token check of the connect argument.
extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > orv::kMaxGithubUserAnswerBytes) return 0;
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  (void)orv::parse_github_user(text);
  (void)orv::checked_github_token(text);
  if (size <= orv::kMaxGithubPluginSettingsBytes) {
    (void)orv::serialize_github_plugin_settings(orv::parse_github_plugin_settings(text));
  }
  return 0;
}
