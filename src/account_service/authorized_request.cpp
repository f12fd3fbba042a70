/*
 * Runs one account service call with the session's token and repeats it once when that token is
 * refused. authorized_request obtains the token, has the caller's builder make a fresh request for
 * each attempt, and lets send_attempt send it and parse the answer. The remaining functions
 * assemble the URL, the bearer header and the plain GET and POST requests that such builders
 * return.
 */
#include "account_service/authorized_request.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "account_service/api_response.h"
#include "account_service/service_address.h"
#include "account_service/token_source.h"
#include "command/http_clients.h"
#include "host/app_handle.h"

namespace orv {
namespace {

// Sends one attempt and reads its answer. A body that fails after the head arrived is a read failure, not a
// network one.
Result<ApiJson> send_attempt(HttpClient const& client, std::string_view context_label, HttpRequest request) {
  auto sent = client.send(std::move(request));
  if (!sent && !sent.error().response_head_received) {
    return fail(api_network_error(context_label));
  }
  auto const status = static_cast<std::uint16_t>(sent ? sent->status : sent.error().status);
  // A failed body takes the same Result form as a received one, so read_api_json handles both and
  // words the read failure.
  auto const body = sent ? Result<std::string>(std::move(sent->body)) : Result<std::string>(fail(sent.error().message));
  return read_api_json(status, body, context_label);
}

}  // namespace

Result<Json> authorized_request(AppHandle& app, std::string_view context_label, AuthorizedRequestBuilder const& build) {
  auto client = ORV_TRY(account_http_client());
  auto token = current_access_token(app);
  if (!token) {
    // No token has been refused at this point, hence nullopt; a failed renewal ends the call
    // before any request is sent.
    token = ORV_TRY(refresh_access_token(app, std::nullopt));
  }

  auto first = ORV_TRY(send_attempt(client, context_label, build(client, *token)));
  // This test has to precede the envelope check, which would turn a 401 into a final failure and
  // leave no chance to renew.
  if (!is_access_token_rejected(first.status, first.value)) {
    return check_api_envelope(first.status, std::move(first.value), context_label);
  }

  auto const refused = std::move(*token);
  auto renewed = ORV_TRY(refresh_access_token(app, refused));
  // The second answer is final, a second refusal included.
  auto second = ORV_TRY(send_attempt(client, context_label, build(client, renewed)));
  return check_api_envelope(second.status, std::move(second.value), context_label);
}

std::string bearer_authorization(std::string_view access_token) { return fmt::format("Bearer {}", access_token); }

std::string account_service_request_url(std::string_view path, FormPairs const& query) {
  auto url = account_service_url(path);
  if (!query.empty()) {
    url += '?';
    url += form_urlencoded_serialize(query);
  }
  return url;
}

HttpRequest build_url_get_request(std::string_view access_token, std::string_view path, FormPairs const& query) {
  auto request = HttpRequest::get(account_service_request_url(path, query));
  request.header("Authorization", bearer_authorization(access_token));
  return request;
}

HttpRequest build_url_post_request(std::string_view access_token, std::string_view path) {
  auto request = HttpRequest::post(account_service_url(path));
  request.header("Authorization", bearer_authorization(access_token));
  return request;
}

// Extends the overload without a body, so the URL and the header are set in one place.
HttpRequest build_url_post_request(std::string_view access_token, std::string_view path, Json const& body) {
  auto request = build_url_post_request(access_token, path);
  request.json(body);
  return request;
}

}  // namespace orv
