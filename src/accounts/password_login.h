#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "accounts/provider_settings.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

class AppHandle;

// The argument `input` of provider_login_password.
struct PasswordLoginInput {
  std::string username;
  std::string password;  // empty: use the password remembered for this account
  std::string device_uuid;
  bool remember_password = false;
};

inline constexpr std::size_t kMaxAccountNameBytes = 320;
inline constexpr std::size_t kMaxPasswordBytes = 4096;
inline constexpr std::size_t kMaxDeviceIdBytes = 128;

inline constexpr std::string_view kInvalidAccountNameText = "账号格式无效";
inline constexpr std::string_view kInvalidPasswordText = "密码格式无效";
inline constexpr std::string_view kInvalidDeviceIdText = "设备标识必须是 1-128 字符";
inline constexpr std::string_view kLoginNetworkText = "认证服务网络异常，请稍后重试";
inline constexpr std::string_view kLoginJobFailedText = "账号登录执行失败";

// An object with the four members (others ignored) or an array of the four values in declared order. The
// failure is the reader's reason, e.g. "missing field `password`" or "invalid type: integer `5`, expected a
// string".
Result<PasswordLoginInput> password_login_input_from_json(Json const& value);

// The trimmed device id when it is 1 to 128 bytes long.
Result<std::string> check_device_uuid(std::string_view text);

// The whole password login on the caller's thread: checks, the request, storing the login, remembering or
// forgetting the password. Nothing is stored when the service's answer lacks anything the login needs.
Result<ProviderStatus> login_with_password(AppHandle& app, PasswordLoginInput const& input);

// The command: runs login_with_password as a blocking job and waits for it (call it from a worker).
Result<ProviderStatus> provider_login_password(AppHandle& app, PasswordLoginInput input);

}  // namespace orv
