#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pf {

using Json = nlohmann::json;  // std::map objects: keys come out in ascending byte order

inline constexpr std::uint32_t kProtocolVersion = 4;
inline constexpr int kMaxRequestDepth = 128;

enum class HelperErrorCode {
  capability_deferred,
  unsupported_command,
  invalid_request,
  target_not_found,
  internal_error,
  unsupported_platform,
  capture_failed,
  stale_look,
  stale_ref,
  coordinate_unavailable_for_root,
  coordinate_blocked,
  foreground_required,
  occluded_target,
  secure_text_unreadable,
};

std::string_view error_code_name(HelperErrorCode code);

struct HelperError {
  std::string message;
  HelperErrorCode code = HelperErrorCode::internal_error;
  bool operator==(HelperError const&) const = default;
};

template <typename T>
using HelperResult = std::expected<T, HelperError>;

inline std::unexpected<HelperError> helper_failure(HelperErrorCode code, std::string message) {
  return std::unexpected(HelperError{std::move(message), code});
}

struct Request {
  std::uint32_t protocolVersion = 0;
  std::string id;
  std::string cmd;
  Json args;
};

struct HelperResponse {
  std::string id;
  bool ok = false;
  Json result;                       // only when ok
  std::optional<HelperError> error;  // only when not ok
};

// One trimmed input line to a request, or a description of its first fault.
std::expected<Request, std::string> parse_request(std::string_view line);

// The `id` of a line that is a JSON object with a string `id`; "unknown" otherwise.
std::string peek_reply_id(std::string_view line);

HelperResponse helper_ok(std::string id, Json result);
HelperResponse helper_error(std::string id, HelperError error);

// Compact JSON of one response, without the line feed. Members in the fixed order of the wire format; text
// that is not UTF-8 (which paneferry never builds) is written with U+FFFD rather than failing.
std::string serialize_response(HelperResponse const& response);

// Compact JSON of any result value: object keys in ascending byte order, non-ASCII written raw.
std::string compact_json(Json const& value);

// Argument readers. A member of the wrong kind counts as absent, never as an error.
std::optional<std::string> text_arg(Json const& args, std::string_view key);
std::optional<bool> flag_arg(Json const& args, std::string_view key);
// An integer literal from 0 to 2^64 - 1 written without fraction or exponent.
std::optional<std::uint64_t> unsigned_arg(Json const& args, std::string_view key);
// An integer literal within the signed 64-bit range.
std::optional<std::int64_t> window_id_arg(Json const& args, std::string_view key);

// The same rules for a value already taken out of its object.
std::optional<std::uint64_t> unsigned_value(Json const& value);
std::optional<std::int64_t> signed_value(Json const& value);

}  // namespace pf
