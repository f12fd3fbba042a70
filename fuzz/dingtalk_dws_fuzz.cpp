#include <cstddef>
#include <cstdint>
#include <string_view>

#include "skills/dingtalk_dws.h"

// The DingTalk Workspace connector's readers: the tool's profile listing (its captured output, at most
// kMaxDwsOutputBytes) and the settings file (at most kMaxDingTalkDwsSettingsBytes).
extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > orv::kMaxDwsOutputBytes) return 0;
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  if (auto profiles = orv::parse_dingtalk_dws_profiles(text)) {
    (void)orv::bound_dingtalk_dws_profile(*profiles, std::nullopt);
    for (auto const& profile : *profiles) (void)orv::to_json(profile).dump();
  }
  if (size <= orv::kMaxDingTalkDwsSettingsBytes) {
    (void)orv::serialize_dingtalk_dws_settings(orv::parse_dingtalk_dws_settings(text));
  }
  return 0;
}
