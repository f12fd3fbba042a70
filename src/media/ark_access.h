#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_client.h"
#include "support/result.h"

namespace orv {

inline constexpr std::string_view kCredentialsMissingText = "未配置对象存储凭证";

// The models of the interface that have Ark endpoints, in table order.
inline constexpr std::array<std::string_view, 2> kArkImageModels{"seedream-5-0-pro", "seedream-5-0-260128"};
inline constexpr std::array<std::string_view, 4> kArkVideoModels{"doubao-seedance-2-5-260628", "doubao-seedance-2-0-260128",
                                                                 "doubao-seedance-2-0-fast-260128",
                                                                 "doubao-seedance-2-0-mini-260615"};

enum class ArkModelTable { Image, Video };

// What the design studio reaches: from the build settings, replaceable by tests. The credentials text is a
// secret: nothing logs or shows it.
struct ArkSettings {
  std::string base_url;                      // "<origin>/api/v3", no trailing "/"
  std::vector<std::string> image_endpoints;  // in kArkImageModels order; empty or missing: unsupported
  std::vector<std::string> video_endpoints;  // in kArkVideoModels order
  std::string credentials;                   // NAME=value lines
  std::string default_gateway_model;
  // The design image exchange (whole exchange) and the Ark client of the video commands.
  std::chrono::milliseconds image_time_limit{240'000};
  std::chrono::milliseconds client_time_limit{60'000};
};
ArkSettings ark_settings();
void set_ark_settings_for_testing(std::optional<ArkSettings> settings);

// The value of the first NAME=value line of `credentials` with this exact name and a non-empty value (both
// trimmed; CRLF line ends tolerated; split at the first "="), else "未配置对象存储凭证".
Result<std::string> builtin_credential_value(std::string_view credentials, std::string_view name);
Result<std::string> builtin_credential_value(std::string_view name);

// ARK_API_KEY from the environment, trimmed, when it is valid UTF-8 and not blank; else the credentials' line.
// Read at every call.
Result<std::string> read_ark_api_key(std::string_view credentials);
Result<std::string> read_ark_api_key();

// The endpoint id of a model (compared byte for byte), or "不支持的模型：{}" with the id as given.
Result<std::string> ark_endpoint_for_model(ArkSettings const& settings, std::string_view model, ArkModelTable table);

// The Ark client of the video commands: built per request, the whole exchange within client_time_limit
// (60 s); "无法初始化生成服务" when it cannot be built.
Result<HttpClient> build_ark_client(ArkSettings const& settings);

}  // namespace orv
