#include "support/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "support/text.h"

namespace orv {

namespace {

// ---------------------------------------------------------------------------------------------------------
// Writing

// Shortest round-trip digits of a finite, non-zero double and the decimal exponent of its first digit.
struct ShortestDigits {
  std::string digits;
  int exponent = 0;  // value = 0.d1d2d3... * 10^(exponent + 1)
};

ShortestDigits shortest_digits(double value) {
  char buffer[64];
  auto const result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
  std::string_view const text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  auto const e = text.find('e');
  ShortestDigits out;
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), out.exponent);
  return out;
}

// The number form of the JSON writer: integers keep ".0", large and small magnitudes use an exponent
// ("1e16", "1.5e-7"), everything else plain decimals.
void append_json_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) {
    out.append("0.0");
    return;
  }
  ShortestDigits const parts = shortest_digits(value);
  int const length = static_cast<int>(parts.digits.size());
  int const point = parts.exponent + 1;  // position of the decimal point after the first `point` digits
  int const k = point - length;
  if (k >= 0 && point <= 16) {
    out.append(parts.digits);
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (point > 0 && point <= 16) {
    out.append(parts.digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(parts.digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(parts.digits);
  } else {
    out.push_back(parts.digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(parts.digits, 1);
    }
    out.push_back('e');
    out.append(std::to_string(parts.exponent));
  }
}

// Plain decimal form with at least one fractional digit ("1.5", "1000.0", "0.0000001"), never an exponent.
std::string plain_float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) {
    out.append("0.0");
    return out;
  }
  ShortestDigits const parts = shortest_digits(value);
  int const length = static_cast<int>(parts.digits.size());
  int const point = parts.exponent + 1;
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(parts.digits);
  } else if (point >= length) {
    out.append(parts.digits);
    out.append(static_cast<std::size_t>(point - length), '0');
    out.append(".0");
  } else {
    out.append(parts.digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(parts.digits, static_cast<std::size_t>(point));
  }
  return out;
}

void append_escaped_valid(std::string& out, std::string_view text) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto const c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
    }
  }
  out.append(text, run_start);
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  if (is_valid_utf8(text)) {
    append_escaped_valid(out, text);
  } else {
    append_escaped_valid(out, utf8_lossy(text));
  }
  out.push_back('"');
}

void append_newline_indent(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

// indent < 0: compact.
template <typename J>
void write_json(std::string& out, J const& value, int indent, int depth) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out.append("null");
      return;
    case nlohmann::json::value_t::boolean:
      out.append(value.template get<bool>() ? "true" : "false");
      return;
    case nlohmann::json::value_t::number_integer:
      out.append(std::to_string(value.template get<std::int64_t>()));
      return;
    case nlohmann::json::value_t::number_unsigned:
      out.append(std::to_string(value.template get<std::uint64_t>()));
      return;
    case nlohmann::json::value_t::number_float:
      append_json_float(out, value.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      append_json_string(out, value.template get_ref<std::string const&>());
      return;
    case nlohmann::json::value_t::binary: {
      // Written as the array of its bytes, the way byte buffers travel in this program's JSON.
      out.push_back('[');
      bool first = true;
      for (std::uint8_t byte : value.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        out.append(std::to_string(byte));
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::array: {
      if (value.empty()) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      bool first = true;
      for (auto const& element : value) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) append_newline_indent(out, indent, depth + 1);
        write_json(out, element, indent, depth + 1);
      }
      if (indent >= 0) append_newline_indent(out, indent, depth);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      if (value.empty()) {
        out.append("{}");
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) append_newline_indent(out, indent, depth + 1);
        append_json_string(out, it.key());
        out.append(indent >= 0 ? ": " : ":");
        write_json(out, it.value(), indent, depth + 1);
      }
      if (indent >= 0) append_newline_indent(out, indent, depth);
      out.push_back('}');
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Reading. The reader follows serde_json's grammar and its failure texts, including where each failure is
// reported: `error_here` names the position after the last byte read, `error_at_peek` the byte about to be
// read (so an empty text fails "at line 1 column 0").

struct JsonPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};

JsonPosition position_of_index(std::string_view text, std::size_t index) {
  std::string_view const before = text.substr(0, index);
  std::size_t const last_newline = before.rfind('\n');
  std::size_t const start_of_line = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  JsonPosition position;
  for (std::size_t i = 0; i < start_of_line; ++i) {
    if (text[i] == '\n') ++position.line;
  }
  position.column = index - start_of_line;
  return position;
}

struct ParseFailure {
  std::string message;
};

std::string unexpected_string_text(std::string_view text) {
  // As Rust's Debug form of a string: quoted, with escapes for quotes, backslashes and control characters.
  std::string out = "string \"";
  std::size_t offset = 0;
  while (offset < text.size()) {
    std::size_t const start = offset;
    char32_t const c = decode_utf8_at(text, offset);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case 0: out.append("\\0"); break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          out.append(fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c)));
        } else {
          out.append(text, start, offset - start);
        }
    }
  }
  out.push_back('"');
  return out;
}

enum class NumberKind { Unsigned, Signed, Float };

struct ParsedNumber {
  NumberKind kind = NumberKind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
};

class Reader {
 public:
  Reader(std::string_view text, JsonReadOptions const& options)
      : text_(text), options_(options), remaining_depth_(options.max_depth) {}

  template <typename J>
  J parse_document() {
    J value = parse_value<J>();
    if (skip_whitespace()) throw_at_peek("trailing characters");
    return value;
  }

  std::vector<std::uint8_t> parse_byte_array();

 private:
  bool reads_bytes(std::string_view key) const {
    for (std::string_view member : options_.byte_array_members) {
      if (member == key) return true;
    }
    return false;
  }

  // A byte member: an array goes straight into a binary value; anything else is an ordinary value, so the
  // command's own reading refuses it with its texts.
  template <typename J>
  J parse_binary_value() {
    if (!skip_whitespace() || peek_byte() != '[') return parse_value<J>();
    return J::binary(parse_byte_elements());
  }

  std::vector<std::uint8_t> parse_byte_elements();

  [[noreturn]] void throw_at(std::size_t index, std::string_view what) const {
    JsonPosition const position = position_of_index(text_, index);
    throw ParseFailure{fmt::format("{} at line {} column {}", what, position.line, position.column)};
  }
  [[noreturn]] void throw_here(std::string_view what) const { throw_at(index_, what); }
  [[noreturn]] void throw_at_peek(std::string_view what) const {
    throw_at(std::min(text_.size(), index_ + 1), what);
  }

  bool at_end() const { return index_ >= text_.size(); }
  unsigned char peek_byte() const { return static_cast<unsigned char>(text_[index_]); }
  // 0 at the end, as serde_json's `peek_or_null`.
  unsigned char peek_or_null() const { return at_end() ? 0 : peek_byte(); }

  // Skips JSON whitespace; false at the end of the text.
  bool skip_whitespace() {
    while (index_ < text_.size()) {
      char const c = text_[index_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return true;
      ++index_;
    }
    return false;
  }

  void enter_container() {
    if (remaining_depth_ <= 1) throw_at_peek("recursion limit exceeded");
    --remaining_depth_;
  }
  void leave_container() { ++remaining_depth_; }

  void parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (at_end()) throw_here("EOF while parsing a value");
      if (text_[index_++] != expected) throw_here("expected ident");
    }
  }

  template <typename J>
  J parse_value() {
    if (!skip_whitespace()) throw_at_peek("EOF while parsing a value");
    switch (peek_byte()) {
      case 'n':
        ++index_;
        parse_ident("ull");
        return J(nullptr);
      case 't':
        ++index_;
        parse_ident("rue");
        return J(true);
      case 'f':
        ++index_;
        parse_ident("alse");
        return J(false);
      case '-':
        ++index_;
        return number_value<J>(parse_number(false));
      case '"':
        ++index_;
        return J(parse_string());
      case '[':
        return parse_array<J>();
      case '{':
        return parse_object<J>();
      default:
        if (peek_byte() >= '0' && peek_byte() <= '9') return number_value<J>(parse_number(true));
        throw_at_peek("expected value");
    }
  }

  template <typename J>
  static J number_value(ParsedNumber const& number) {
    switch (number.kind) {
      case NumberKind::Unsigned: return J(number.unsigned_value);
      case NumberKind::Signed: return J(number.signed_value);
      case NumberKind::Float: break;
    }
    return J(number.float_value);
  }

  template <typename J>
  J parse_array() {
    enter_container();
    ++index_;
    J array = J::array();
    bool first = true;
    while (true) {
      if (!skip_whitespace()) throw_at_peek("EOF while parsing a list");
      char c = static_cast<char>(peek_byte());
      if (c == ']') break;
      if (!first) {
        if (c != ',') throw_at_peek("expected `,` or `]`");
        ++index_;
        if (!skip_whitespace()) throw_at_peek("EOF while parsing a value");
        if (peek_byte() == ']') throw_at_peek("trailing comma");
      }
      first = false;
      array.push_back(parse_value<J>());
    }
    ++index_;
    leave_container();
    return array;
  }

  template <typename J>
  J parse_object() {
    enter_container();
    ++index_;
    J object = J::object();
    std::unordered_set<std::string> seen_keys;  // only for ordered objects past a few members
    bool first = true;
    while (true) {
      if (!skip_whitespace()) throw_at_peek("EOF while parsing an object");
      char c = static_cast<char>(peek_byte());
      if (c == '}') break;
      if (!first) {
        if (c != ',') throw_at_peek("expected `,` or `}`");
        ++index_;
        if (!skip_whitespace()) throw_at_peek("EOF while parsing a value");
        c = static_cast<char>(peek_byte());
        if (c == '}') throw_at_peek("trailing comma");
      }
      first = false;
      if (c != '"') throw_at_peek("key must be a string");
      ++index_;
      std::string key = parse_string();
      if (!options_.allow_duplicate_keys && contains_key(object, seen_keys, key)) {
        throw_here(fmt::format("duplicate field `{}`", key));
      }
      if (!skip_whitespace()) throw_at_peek("EOF while parsing an object");
      if (peek_byte() != ':') throw_at_peek("expected `:`");
      ++index_;
      J value = reads_bytes(key) ? parse_binary_value<J>() : parse_value<J>();
      object[std::move(key)] = std::move(value);
    }
    ++index_;
    leave_container();
    return object;
  }

  template <typename J>
  static bool contains_key(J const& object, std::unordered_set<std::string>& seen, std::string const& key) {
    if constexpr (std::is_same_v<J, OrderedJson>) {
      // Ordered objects search linearly; large ones keep a set of their keys instead.
      constexpr std::size_t kLinearSearchLimit = 16;
      if (object.size() < kLinearSearchLimit) return object.contains(key);
      if (seen.empty()) {
        for (auto it = object.begin(); it != object.end(); ++it) seen.insert(it.key());
      }
      return !seen.insert(key).second;
    } else {
      (void)seen;
      return object.contains(key);
    }
  }

  // After the opening quote; consumes the closing one.
  std::string parse_string() {
    std::string out;
    std::size_t run_start = index_;
    while (true) {
      while (index_ < text_.size()) {
        auto const c = static_cast<unsigned char>(text_[index_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++index_;
      }
      if (at_end()) throw_here("EOF while parsing a string");
      auto const c = peek_byte();
      out.append(text_, run_start, index_ - run_start);
      ++index_;
      if (c == '"') break;
      if (c != '\\') throw_here("control character (\\u0000-\\u001F) found while parsing a string");
      parse_escape(out);
      run_start = index_;
    }
    if (!is_valid_utf8(out)) throw_here("invalid unicode code point");
    return out;
  }

  void parse_escape(std::string& out) {
    if (at_end()) throw_here("EOF while parsing a string");
    char const c = text_[index_++];
    switch (c) {
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      case '/': out.push_back('/'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case 'n': out.push_back('\n'); return;
      case 'r': out.push_back('\r'); return;
      case 't': out.push_back('\t'); return;
      case 'u': parse_unicode_escape(out); return;
      default: throw_here("invalid escape");
    }
  }

  std::uint32_t decode_hex_escape() {
    if (text_.size() - index_ < 4) {
      index_ = text_.size();
      throw_here("EOF while parsing a string");
    }
    std::uint32_t value = 0;
    bool valid = true;
    for (std::size_t i = 0; i < 4; ++i) {
      char const c = text_[index_ + i];
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) valid = false;
      value = (value << 4) | static_cast<std::uint32_t>(digit & 0xF);
    }
    index_ += 4;
    if (!valid) throw_here("invalid escape");
    return value;
  }

  void parse_unicode_escape(std::string& out) {
    std::uint32_t const first = decode_hex_escape();
    if (first >= 0xDC00 && first <= 0xDFFF) throw_here("lone leading surrogate in hex escape");
    if (first < 0xD800 || first > 0xDBFF) {
      append_utf8(out, first);
      return;
    }
    for (char expected : {'\\', 'u'}) {
      if (at_end()) throw_here("EOF while parsing a string");
      bool const matches = text_[index_] == expected;
      ++index_;
      if (!matches) throw_here("unexpected end of hex escape");
    }
    std::uint32_t const second = decode_hex_escape();
    if (second < 0xDC00 || second > 0xDFFF) throw_here("lone leading surrogate in hex escape");
    append_utf8(out, 0x10000 + (((first - 0xD800) << 10) | (second - 0xDC00)));
  }

  // At the first digit (the minus sign already read for negative numbers).
  ParsedNumber parse_number(bool positive) {
    std::size_t const start = index_ - (positive ? 0 : 1);
    if (at_end()) throw_here("EOF while parsing a value");
    char const first = text_[index_++];
    if (first < '0' || first > '9') throw_here("invalid number");
    std::uint64_t significand = static_cast<std::uint64_t>(first - '0');
    bool overflowed = false;
    if (first == '0') {
      if (peek_or_null() >= '0' && peek_or_null() <= '9') throw_at_peek("invalid number");
    } else {
      while (peek_or_null() >= '0' && peek_or_null() <= '9') {
        auto const digit = static_cast<std::uint64_t>(peek_byte() - '0');
        if (!overflowed && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflowed = true;
        if (!overflowed) significand = significand * 10 + digit;
        ++index_;
      }
    }
    bool is_float = overflowed;
    if (peek_or_null() == '.') {
      ++index_;
      bool any_digit = false;
      while (peek_or_null() >= '0' && peek_or_null() <= '9') {
        ++index_;
        any_digit = true;
      }
      if (!any_digit) {
        if (at_end()) throw_at_peek("EOF while parsing a value");
        throw_at_peek("invalid number");
      }
      is_float = true;
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
      ++index_;
      if (peek_or_null() == '+' || peek_or_null() == '-') ++index_;
      if (at_end()) throw_here("EOF while parsing a value");
      char const digit = text_[index_++];
      if (digit < '0' || digit > '9') throw_here("invalid number");
      while (peek_or_null() >= '0' && peek_or_null() <= '9') ++index_;
      is_float = true;
    }

    ParsedNumber number;
    if (!is_float) {
      if (positive) {
        number.kind = NumberKind::Unsigned;
        number.unsigned_value = significand;
        return number;
      }
      constexpr std::uint64_t kMostNegativeMagnitude = std::uint64_t{1} << 63;
      if (significand != 0 && significand <= kMostNegativeMagnitude) {
        number.kind = NumberKind::Signed;
        number.signed_value = significand == kMostNegativeMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                                    : -static_cast<std::int64_t>(significand);
        return number;
      }
    }
    number.kind = NumberKind::Float;
    number.float_value = float_from_text(text_.substr(start, index_ - start));
    return number;
  }

  double float_from_text(std::string_view number_text) {
    double value = 0;
    auto const result = std::from_chars(number_text.data(), number_text.data() + number_text.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
      if (magnitude_at_least_one(number_text)) throw_here("number out of range");
      return number_text.front() == '-' ? -0.0 : 0.0;
    }
    return value;
  }

  // Whether a number text whose value does not fit a double lies above 1 in magnitude (an overflow) rather
  // than below it (an underflow).
  static bool magnitude_at_least_one(std::string_view number_text) {
    std::size_t i = number_text.front() == '-' ? 1 : 0;
    long long decimal_exponent = -1;
    bool seen_nonzero = false;
    long long digits_before_point = 0;
    long long zeros_after_point = 0;
    for (; i < number_text.size() && number_text[i] != 'e' && number_text[i] != 'E'; ++i) {
      char const c = number_text[i];
      if (c == '.') continue;
      bool const before_point = number_text.find('.') == std::string_view::npos || i < number_text.find('.');
      if (before_point) {
        if (seen_nonzero || c != '0') {
          seen_nonzero = true;
          ++digits_before_point;
        }
      } else if (!seen_nonzero) {
        if (c == '0') {
          ++zeros_after_point;
        } else {
          seen_nonzero = true;
        }
      }
    }
    decimal_exponent = digits_before_point > 0 ? digits_before_point - 1 : -(zeros_after_point + 1);
    long long exponent = 0;
    if (i < number_text.size()) {
      ++i;
      bool negative = false;
      if (number_text[i] == '+' || number_text[i] == '-') negative = number_text[i++] == '-';
      for (; i < number_text.size(); ++i) {
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (number_text[i] - '0');
      }
      if (negative) exponent = -exponent;
    }
    return decimal_exponent + exponent >= 0;
  }

  [[noreturn]] void throw_invalid_byte_element(std::string_view found) {
    throw_here(fmt::format("invalid {}, expected u8", found));
  }

  // A value that is not a sequence where one is expected: read it (for its description) and fail.
  [[noreturn]] void fail_unexpected(std::string_view expected) {
    std::string found;
    switch (peek_or_null()) {
      case 'n': ++index_; parse_ident("ull"); found = "null"; break;
      case 't': ++index_; parse_ident("rue"); found = "boolean `true`"; break;
      case 'f': ++index_; parse_ident("alse"); found = "boolean `false`"; break;
      case '"': ++index_; found = unexpected_string_text(parse_string()); break;
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      case '-':
        ++index_;
        found = number_text(parse_number(false));
        break;
      default:
        if (peek_or_null() >= '0' && peek_or_null() <= '9') {
          found = number_text(parse_number(true));
          break;
        }
        throw_at_peek("expected value");
    }
    throw_here(fmt::format("invalid type: {}, expected {}", found, expected));
  }

  static std::string number_text(ParsedNumber const& number) {
    switch (number.kind) {
      case NumberKind::Unsigned: return fmt::format("integer `{}`", number.unsigned_value);
      case NumberKind::Signed: return fmt::format("integer `{}`", number.signed_value);
      case NumberKind::Float: break;
    }
    return fmt::format("floating point `{}`", plain_float_text(number.float_value));
  }

  std::uint8_t parse_byte_element();

  std::string_view text_;
  JsonReadOptions options_;
  std::size_t index_ = 0;
  std::size_t remaining_depth_;
};

std::uint8_t Reader::parse_byte_element() {
  // Fast path: a plain integer of at most three digits followed by a non-digit.
  unsigned char c = peek_byte();
  if (c >= '1' && c <= '9') {
    unsigned value = c - '0';
    std::size_t i = index_ + 1;
    std::size_t const limit = std::min(text_.size(), index_ + 3);
    while (i < limit && text_[i] >= '0' && text_[i] <= '9') value = value * 10 + static_cast<unsigned>(text_[i++] - '0');
    unsigned char const after = i < text_.size() ? static_cast<unsigned char>(text_[i]) : 0;
    if (value <= 255 && !(after >= '0' && after <= '9') && after != '.' && after != 'e' && after != 'E') {
      index_ = i;
      return static_cast<std::uint8_t>(value);
    }
  } else if (c == '0') {
    unsigned char const after = index_ + 1 < text_.size() ? static_cast<unsigned char>(text_[index_ + 1]) : 0;
    if (!(after >= '0' && after <= '9') && after != '.' && after != 'e' && after != 'E') {
      ++index_;
      return 0;
    }
  }

  // Everything else goes through the full number grammar for the exact failure.
  ParsedNumber number;
  if (c == '-') {
    ++index_;
    number = parse_number(false);
  } else if (c >= '0' && c <= '9') {
    number = parse_number(true);
  } else {
    fail_unexpected("u8");
  }
  switch (number.kind) {
    case NumberKind::Unsigned:
      if (number.unsigned_value <= 255) return static_cast<std::uint8_t>(number.unsigned_value);
      throw_here(fmt::format("invalid value: integer `{}`, expected u8", number.unsigned_value));
    case NumberKind::Signed:
      throw_here(fmt::format("invalid value: integer `{}`, expected u8", number.signed_value));
    case NumberKind::Float:
      break;
  }
  throw_here(fmt::format("invalid type: {}, expected u8", number_text(number)));
}

std::vector<std::uint8_t> Reader::parse_byte_array() {
  if (!skip_whitespace()) throw_at_peek("EOF while parsing a value");
  if (peek_byte() != '[') fail_unexpected("a sequence");
  std::vector<std::uint8_t> bytes = parse_byte_elements();
  if (skip_whitespace()) throw_at_peek("trailing characters");
  return bytes;
}

// From the opening bracket to just past the closing one.
std::vector<std::uint8_t> Reader::parse_byte_elements() {
  std::vector<std::uint8_t> bytes;
  ++index_;
  // Elements take at least two bytes each ("1,"), so this bound never reallocates.
  bytes.reserve((text_.size() - index_) / 2 + 1);
  bool first = true;
  while (true) {
    if (!skip_whitespace()) throw_at_peek("EOF while parsing a list");
    char const c = static_cast<char>(peek_byte());
    if (c == ']') break;
    if (!first) {
      if (c != ',') throw_at_peek("expected `,` or `]`");
      ++index_;
      if (!skip_whitespace()) throw_at_peek("EOF while parsing a value");
      if (peek_byte() == ']') throw_at_peek("trailing comma");
    }
    first = false;
    bytes.push_back(parse_byte_element());
  }
  ++index_;
  return bytes;
}

template <typename J>
Result<J> parse_with(std::string_view text, JsonReadOptions const& options) {
  try {
    Reader reader(text, options);
    return reader.parse_document<J>();
  } catch (ParseFailure& failure) {
    return fail(std::move(failure.message));
  }
}

}  // namespace

std::string to_compact_json(Json const& value) {
  std::string out;
  write_json(out, value, -1, 0);
  return out;
}

std::string to_compact_json(OrderedJson const& value) {
  std::string out;
  write_json(out, value, -1, 0);
  return out;
}

std::string to_pretty_json(Json const& value) {
  std::string out;
  write_json(out, value, 2, 0);
  return out;
}

std::string to_pretty_json(OrderedJson const& value) {
  std::string out;
  write_json(out, value, 2, 0);
  return out;
}

std::string json_unexpected_text(Json const& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", plain_float_text(value.get<double>()));
    case nlohmann::json::value_t::string: return unexpected_string_text(value.get_ref<std::string const&>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::binary: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::discarded: break;
  }
  return "unit value";
}

std::string json_unexpected_text(OrderedJson const& value) {
  if (value.is_array()) return "sequence";
  if (value.is_object()) return "map";
  return json_unexpected_text(Json(value));
}

Result<Json> parse_json(std::string_view text, JsonReadOptions const& options) {
  return parse_with<Json>(text, options);
}

Result<OrderedJson> parse_ordered_json(std::string_view text, JsonReadOptions const& options) {
  return parse_with<OrderedJson>(text, options);
}

Result<std::vector<std::uint8_t>> parse_json_byte_array(std::string_view text) {
  try {
    Reader reader(text, {});
    return reader.parse_byte_array();
  } catch (ParseFailure& failure) {
    return fail(std::move(failure.message));
  }
}

}  // namespace orv
