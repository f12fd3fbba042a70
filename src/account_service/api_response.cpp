/*
 * Turns raw service answers into either a JSON value or one finished error message. read_api_json
 * parses without judging, is_access_token_rejected looks for a refused token, and
 * check_api_envelope decides between success and failure, so a caller that renews tokens has to
 * ask about the token before judging the envelope. Those two checks and the typed field readers
 * rest on find_json_field, which returns a pointer into the caller's value. No state is kept
 * between calls.
 */
#include "account_service/api_response.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "support/json_record_reader.h"
#include "support/text.h"

namespace orv {
namespace {

// Nesting limit given to the parser; it also bounds how deep find_json_field recurses into a value
// that came from read_api_json.
constexpr std::size_t kMaxAnswerDepth = 128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The float grammar of the services' numeric texts: [+-] (digits [. digits] | . digits) [(e|E) [+-] digits],
// or inf, infinity or nan in any letter case.
bool is_float_text(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    rest.remove_prefix(1);
  }
  // The sign is already removed here, so "-Infinity" and "+nan" count as floats too.
  for (std::string_view const word : {"inf", "infinity", "nan"}) {
    if (equals_ignore_ascii_case(rest, word)) {
      return true;
    }
  }
  std::size_t i = 0;
  // Moves the shared index i past a run of digits and returns the run's length, which may be 0.
  auto digits = [&]() {
    std::size_t const start = i;
    while (i < rest.size() && is_digit(rest[i])) {
      ++i;
    }
    return i - start;
  };
  std::size_t mantissa_digits = digits();
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    mantissa_digits += digits();
  }
  // Digits on both sides of the dot are added up: "5." and ".5" each give 1 and go on, while "."
  // or an empty text gives 0 and fails.
  if (mantissa_digits == 0) {
    return false;
  }
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) {
      ++i;
    }
    if (digits() == 0) {
      return false;
    }
  }
  // Left-over characters refuse the text: "1.5x" stops with i at 3 of 4.
  return i == rest.size();
}

std::string number_text(Json const& value) {
  // Unsigned comes first because is_number_integer also holds for unsigned values, and one above
  // the signed 64-bit maximum would not survive the signed read.
  if (value.is_number_unsigned()) {
    return std::to_string(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) {
    return std::to_string(value.get<std::int64_t>());
  }
  double const number = value.get<double>();
  if (std::isnan(number)) {
    return "NaN";
  }
  if (std::isinf(number)) {
    return number < 0 ? "-inf" : "inf";
  }
  return json_double_text(number);
}

}  // namespace

Result<ApiJson> read_api_json(std::uint16_t status, Result<std::string> const& body, std::string_view context_label) {
  if (!body) {
    return fail(fmt::format("{}响应读取失败，请稍后重试", context_label));
  }
  auto value = parse_json(*body, JsonReadOptions{.max_depth = kMaxAnswerDepth, .allow_duplicate_keys = true});
  if (!value) {
    return fail(fmt::format("{}服务暂时返回了无法识别的数据，请稍后重试", context_label));
  }
  return ApiJson{status, std::move(*value)};
}

Result<Json> check_api_envelope(std::uint16_t status, Json value, std::string_view context_label) {
  if (status >= 200 && status <= 299) {
    auto const* success = find_json_field(value, {"success"});
    if (success == nullptr || !success->is_boolean() || success->get<bool>()) {
      return value;
    }
  }
  if (auto message = json_text_field(value, {"message", "error"})) {
    return fail(std::move(*message));
  }
  return fail(fmt::format("{}失败（HTTP {}）", context_label, status));
}

Json const* find_json_field(Json const& value, JsonKeys keys) {
  if (value.is_object()) {
    for (auto const key : keys) {
      // All names are tried at this level before any member is entered, so in
      // {"a":{"code":1},"code":2} the outer 2 is found.
      if (auto const member = value.find(key); member != value.end()) {
        return &*member;
      }
    }
    // The object keeps its members in ascending byte order of their names.
    for (auto const& [name, member] : value.items()) {
      if (auto const* found = find_json_field(member, keys)) {
        return found;
      }
    }
    return nullptr;
  }
  if (value.is_array()) {
    for (auto const& element : value) {
      if (auto const* found = find_json_field(element, keys)) {
        return found;
      }
    }
  }
  return nullptr;
}

std::optional<std::string> json_text_field(Json const& value, JsonKeys keys) {
  auto const* found = find_json_field(value, keys);
  if (found == nullptr) {
    return std::nullopt;
  }
  if (found->is_string()) {
    auto const trimmed = trim_unicode_whitespace(found->get_ref<std::string const&>());
    if (trimmed.empty()) {
      return std::nullopt;
    }
    return std::string(trimmed);
  }
  if (found->is_number()) {
    return number_text(*found);
  }
  return std::nullopt;
}

std::optional<double> json_number_field(Json const& value, JsonKeys keys) {
  auto const* found = find_json_field(value, keys);
  if (found == nullptr) {
    return std::nullopt;
  }
  if (found->is_number()) {
    return found->get<double>();
  }
  if (found->is_string()) {
    auto const& text = found->get_ref<std::string const&>();
    if (!is_float_text(text)) {
      return std::nullopt;
    }
    // The text is not trimmed, unlike in json_text_field, so " 5" has already been refused by the
    // grammar check.
    return parse_decimal_double(text);
  }
  return std::nullopt;
}

bool is_access_token_rejected(std::uint16_t status, Json const& value) {
  if (status == 401) {
    return true;
  }
  auto const code = json_text_field(value, {"code", "errorCode", "error_code"});
  // An empty optional equals neither text, so an answer without a usable code counts as not
  // rejected.
  return code == "access_token_expired" || code == "invalid_access_token";
}

std::string api_network_error(std::string_view context_label) {
  return fmt::format("{}网络异常，请稍后重试", context_label);
}

}  // namespace orv
