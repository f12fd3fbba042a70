#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "support/form_urlencoded.h"
#include "support/http_client.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

class AppHandle;

// Describes one call's request for a given access token: method, URL, query, headers and body, with
// `Authorization: Bearer <token>`. It holds the call's inputs and is called once per attempt (at most
// twice, the second time with a renewed token), so it must not consume them.
using AuthorizedRequestBuilder = std::function<HttpRequest(HttpClient const& client, std::string_view access_token)>;

// One call to the account service on behalf of the logged-in user: the session's access token (renewed
// first when there is none), the request, and when the service refuses the token (401, or the code
// access_token_expired / invalid_access_token) one renewal and one resend. The second answer is judged by
// its envelope only: at most two requests and two renewals per call. The answer is the whole envelope as
// check_api_envelope returns it; failures are finished texts opening with `context_label` or the
// renewal's own text.
Result<Json> authorized_request(AppHandle& app, std::string_view context_label, AuthorizedRequestBuilder const& build);

// "Bearer <token>".
std::string bearer_authorization(std::string_view access_token);

// The account service URL of `path`, with `query` appended as application/x-www-form-urlencoded pairs in
// the order given (none: no '?').
std::string account_service_request_url(std::string_view path, FormPairs const& query = {});

// Requests to the account service with the bearer header: a GET with its query, a POST without a body, and
// a POST of a JSON object written compactly.
HttpRequest build_url_get_request(std::string_view access_token, std::string_view path, FormPairs const& query = {});
HttpRequest build_url_post_request(std::string_view access_token, std::string_view path);
HttpRequest build_url_post_request(std::string_view access_token, std::string_view path, Json const& body);

}  // namespace orv
