#pragma once

#include <string_view>

#include "host/app_config.h"
#include "support/result.h"

namespace orv {

inline constexpr std::string_view kUpdateSourceInvalidText = "正式更新源配置缺失或不唯一";

// The official update endpoint of this build (a build setting).
std::string_view official_updater_endpoint();

// Succeeds only when the "updater" plugin settings list exactly one endpoint and it is the official one, byte
// for byte; fails with kUpdateSourceInvalidText otherwise. An empty official endpoint matches nothing.
// "pubkey" is not looked at.
Status verify_updater_endpoint(AppConfig const& config);
Status verify_updater_endpoint(AppConfig const& config, std::string_view official_endpoint);

}  // namespace orv
