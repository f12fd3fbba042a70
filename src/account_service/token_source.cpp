/*
 * Looks up the shared TokenSource in the application state on each call and forwards to it,
 * passing the source's own failures on unchanged.
 */
#include "account_service/token_source.h"

#include "host/app_handle.h"

namespace orv {

Result<std::shared_ptr<TokenSource>> managed_token_source(AppHandle& app) {
  auto source = app.state().try_get<TokenSource>();
  if (!source) {
    return fail(std::string(kAccessTokenUnavailableText));
  }
  return source;
}

Result<std::string> current_access_token(AppHandle& app) {
  auto source = app.state().try_get<TokenSource>();
  if (!source) {
    return fail(std::string(kAccessTokenUnavailableText));
  }
  return source->access_token();
}

Result<std::string> refresh_access_token(AppHandle& app, std::optional<std::string_view> stale) {
  auto source = app.state().try_get<TokenSource>();
  if (!source) {
    return fail(std::string(kRefreshStateUnavailableText));
  }
  // `source` is a shared pointer, held until the renewal returns, however long that takes.
  return source->refresh(stale);
}

}  // namespace orv
