#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace orv {

class AppHandle;

// The start of a DingTalk login: the account service hands out an authorize address and a state cookie; the
// login window is opened on that address with that cookie.

// The reply of dingtalk_oauth_start.
struct DingTalkOAuthStart {
  std::string authorize_url;
  std::string mode;
};

// What the blocking part yields; never leaves memory.
struct DingTalkOAuthLaunch {
  std::string authorize_url;
  std::string state;
  std::string mode;
};

inline constexpr std::string_view kDingTalkStartContextLabel = "钉钉 OAuth";
inline constexpr std::string_view kNoStateCookieText = "钉钉登录服务未返回 state Cookie";
// Followed by the async runtime's description of a blocking job that ended abnormally.
inline constexpr std::string_view kDingTalkJobFailedPrefix = "钉钉登录后台任务异常：";
inline constexpr std::string_view kNoAuthorizeUrlText = "钉钉 OAuth 未返回授权地址";

// The request to the start endpoint and the checks of its answer, on the caller's thread. `mode` is
// normalized, `device_uuid` and `frontend_base` are checked and trimmed. Bind mode sends the session's access
// token, renewing it first when the session has none.
Result<DingTalkOAuthLaunch> start_dingtalk_oauth(AppHandle& app, std::string const& mode,
                                                 std::string const& device_uuid,
                                                 std::optional<std::string> const& frontend_base);

// The authorize address with its callback moved from the auth host to the account service (and one log line
// when it was); otherwise the address unchanged.
Result<std::string> rewrite_dingtalk_redirect_uri(std::string_view address);

// The command: checks the arguments, runs the start as a blocking job and waits for it (call it from a
// worker), then opens the login window.
Result<DingTalkOAuthStart> dingtalk_oauth_start(AppHandle& app, std::string_view mode, std::string_view device_uuid,
                                                std::optional<std::string> const& frontend_base);

OrderedJson to_json(DingTalkOAuthStart const& start);

}  // namespace orv
