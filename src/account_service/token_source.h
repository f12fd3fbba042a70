#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace orv {

class AppHandle;

inline constexpr std::string_view kAccessTokenUnavailableText = "登录状态不可用";
inline constexpr std::string_view kRefreshStateUnavailableText = "登录刷新状态不可用";

// Where the account-service calls get the user's access token. The login session implements it; the wire
// layer knows nothing else of how tokens are kept or renewed.
class TokenSource {
 public:
  virtual ~TokenSource() = default;

  // The access token of this run's session, without any network call.
  virtual Result<std::string> access_token() = 0;
  // A usable access token: `stale` is the token the service just refused, or nothing when the caller found
  // none. One renewal at a time for the process, its outcome shared by every caller that waited for it. The
  // failure text is final: callers pass it on unchanged.
  virtual Result<std::string> refresh(std::optional<std::string_view> stale) = 0;
};

// The managed token source; none answers kAccessTokenUnavailableText.
Result<std::shared_ptr<TokenSource>> managed_token_source(AppHandle& app);
// The session's access token (kAccessTokenUnavailableText when no source is managed).
Result<std::string> current_access_token(AppHandle& app);
// TokenSource::refresh of the managed source (kRefreshStateUnavailableText when none is managed).
Result<std::string> refresh_access_token(AppHandle& app, std::optional<std::string_view> stale);

}  // namespace orv
