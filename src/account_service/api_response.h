#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace orv {

// Readers of the account and community services' JSON answers. Every failure is one finished message:
// either the server's own text, or a Chinese text that opens with the caller's context label ("积分查询")
// with nothing between the label and the rest.

// Alternative member names, in priority order.
using JsonKeys = std::initializer_list<std::string_view>;

struct ApiJson {
  std::uint16_t status = 0;
  Json value;
};

// `body` is the whole body as received, or the failure of reading it (whose text is dropped). Any single
// JSON document reads, whatever the status; an object keeps the last of repeated names.
Result<ApiJson> read_api_json(std::uint16_t status, Result<std::string> const& body, std::string_view context_label);

// The whole value when the status is 2xx and no `success` member (searched at any depth) is the boolean
// false; otherwise the trimmed `message`/`error` text, or "<label>失败（HTTP <status>）".
Result<Json> check_api_envelope(std::uint16_t status, Json value, std::string_view context_label);

// Depth first: in an object the first listed name that is a member wins (whatever its value); otherwise each
// member's value is searched in ascending byte order of the names, then array elements in order.
// The pointer lives as long as `value`.
Json const* find_json_field(Json const& value, JsonKeys keys);
// A non-blank string (trimmed) or a number printed; nothing for other values. The first listed name found
// decides: a blank or non-text value there is not passed over for a later name.
std::optional<std::string> json_text_field(Json const& value, JsonKeys keys);
// A number, or a string that reads whole as a float (sign, digits, fraction, exponent, or inf/infinity/nan).
std::optional<double> json_number_field(Json const& value, JsonKeys keys);

// Status 401, or a `code`/`errorCode`/`error_code` of "access_token_expired" or "invalid_access_token".
bool is_access_token_rejected(std::uint16_t status, Json const& value);

// The text of a request that could not be sent; the transport's own description is not shown.
std::string api_network_error(std::string_view context_label);

}  // namespace orv
