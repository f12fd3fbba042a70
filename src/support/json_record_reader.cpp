#include "support/json_record_reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include <fmt/format.h>

#include "support/text.h"

namespace orv {
namespace {

// Containers open at once, the record's own included; this many is refused.
constexpr std::size_t kMaxNestingDepth = 128;

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A float as the "invalid type" fault shows it: shortest form, whole values with ".0".
std::string describe_float(double value) {
  char buffer[64];
  auto const end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  std::string text(buffer, end);
  if (text.find_first_of(".eEn") == std::string::npos) {
    text += ".0";
  }
  return text;
}

}  // namespace

std::string json_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char const c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string JsonRecordReader::position_text(std::size_t consumed) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, consumed - line_start);
}

void JsonRecordReader::fail_at(std::size_t consumed, std::string_view what) {
  if (!fault_) {
    fault_ = std::string(what) + position_text(std::min(consumed, text_.size()));
  }
}

void JsonRecordReader::fail_here(std::string_view what) { fail_at(offset_, what); }

void JsonRecordReader::skip_whitespace() {
  while (offset_ < text_.size() && is_json_whitespace(text_[offset_])) {
    ++offset_;
  }
}

std::optional<char> JsonRecordReader::peek_value_start() {
  skip_whitespace();
  if (offset_ >= text_.size()) {
    return std::nullopt;
  }
  return text_[offset_];
}

bool JsonRecordReader::begin_object() {
  auto const next = peek_value_start();
  if (next != '{') {
    next ? fail_peeked("expected `{`") : fail_eof("EOF while parsing a value");
    return false;
  }
  ++offset_;
  return true;
}

bool JsonRecordReader::begin_array() {
  auto const next = peek_value_start();
  if (next != '[') {
    next ? fail_peeked("expected `[`") : fail_eof("EOF while parsing a value");
    return false;
  }
  ++offset_;
  return true;
}

std::optional<std::string> JsonRecordReader::next_key(bool first) {
  if (failed()) {
    return std::nullopt;
  }
  auto next = peek_value_start();
  if (!next) {
    fail_eof("EOF while parsing an object");
    return std::nullopt;
  }
  if (*next == '}') {
    ++offset_;
    return std::nullopt;
  }
  if (!first) {
    if (*next != ',') {
      fail_peeked("expected `,` or `}`");
      return std::nullopt;
    }
    ++offset_;
    next = peek_value_start();
    if (!next) {
      fail_eof("EOF while parsing a value");
      return std::nullopt;
    }
    if (*next == '}') {
      fail_peeked("trailing comma");
      return std::nullopt;
    }
  }
  if (*next != '"') {
    fail_peeked("key must be a string");
    return std::nullopt;
  }
  ++offset_;
  std::string key;
  if (!parse_string_body(key)) {
    return std::nullopt;
  }
  key_end_ = offset_;
  next = peek_value_start();
  if (!next) {
    fail_eof("EOF while parsing an object");
    return std::nullopt;
  }
  if (*next != ':') {
    fail_peeked("expected `:`");
    return std::nullopt;
  }
  ++offset_;
  return key;
}

bool JsonRecordReader::next_element(bool first) {
  if (failed()) {
    return false;
  }
  auto next = peek_value_start();
  if (!next) {
    fail_eof("EOF while parsing a list");
    return false;
  }
  if (*next == ']') {
    ++offset_;
    return false;
  }
  if (!first) {
    if (*next != ',') {
      fail_peeked("expected `,` or `]`");
      return false;
    }
    ++offset_;
    next = peek_value_start();
    if (!next) {
      fail_eof("EOF while parsing a value");
      return false;
    }
    if (*next == ']') {
      fail_peeked("trailing comma");
      return false;
    }
  }
  return true;
}

bool JsonRecordReader::parse_hex4(std::uint32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (offset_ >= text_.size()) {
      fail_eof("EOF while parsing a string");
      return false;
    }
    int const digit = hex_value(text_[offset_]);
    if (digit < 0) {
      fail_peeked("invalid escape");
      return false;
    }
    out = out * 16 + static_cast<std::uint32_t>(digit);
    ++offset_;
  }
  return true;
}

bool JsonRecordReader::parse_string_body(std::string& out) {
  while (true) {
    if (offset_ >= text_.size()) {
      fail_eof("EOF while parsing a string");
      return false;
    }
    char const c = text_[offset_];
    if (c == '"') {
      ++offset_;
      break;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      fail_peeked("control character (\\u0000-\\u001F) found while parsing a string");
      return false;
    }
    if (c != '\\') {
      out.push_back(c);
      ++offset_;
      continue;
    }
    ++offset_;
    if (offset_ >= text_.size()) {
      fail_eof("EOF while parsing a string");
      return false;
    }
    char const escape = text_[offset_++];
    switch (escape) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t unit = 0;
        if (!parse_hex4(unit)) {
          return false;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          fail_here("lone leading surrogate in hex escape");
          return false;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (text_.substr(offset_, 2) != "\\u") {
            fail_here("unexpected end of hex escape");
            return false;
          }
          offset_ += 2;
          std::uint32_t low = 0;
          if (!parse_hex4(low)) {
            return false;
          }
          if (low < 0xDC00 || low > 0xDFFF) {
            fail_here("lone leading surrogate in hex escape");
            return false;
          }
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, static_cast<char32_t>(unit));
        break;
      }
      default:
        fail_here("invalid escape");
        return false;
    }
  }
  // Escapes only add whole scalar values, so the raw runs are valid exactly when the result is.
  if (!is_valid_utf8(out)) {
    fail_here("invalid unicode code point");
    return false;
  }
  return true;
}

bool JsonRecordReader::scan_number(std::string_view& token, bool& integral) {
  std::size_t const start = offset_;
  integral = true;
  auto digits = [&]() {
    std::size_t const first = offset_;
    while (offset_ < text_.size() && is_digit(text_[offset_])) {
      ++offset_;
    }
    return offset_ > first;
  };
  auto need_digit = [&]() {
    if (offset_ >= text_.size()) {
      fail_eof("EOF while parsing a value");
      return false;
    }
    if (!is_digit(text_[offset_])) {
      fail_peeked("invalid number");
      return false;
    }
    return true;
  };
  if (text_[offset_] == '-') {
    ++offset_;
  }
  if (!need_digit()) {
    return false;
  }
  if (text_[offset_] == '0') {
    ++offset_;
  } else {
    digits();
  }
  if (offset_ < text_.size() && text_[offset_] == '.') {
    integral = false;
    ++offset_;
    if (!need_digit()) {
      return false;
    }
    digits();
  }
  if (offset_ < text_.size() && (text_[offset_] == 'e' || text_[offset_] == 'E')) {
    integral = false;
    ++offset_;
    if (offset_ < text_.size() && (text_[offset_] == '+' || text_[offset_] == '-')) {
      ++offset_;
    }
    if (!need_digit()) {
      return false;
    }
    digits();
  }
  token = text_.substr(start, offset_ - start);
  return true;
}

bool JsonRecordReader::expect_literal(std::string_view literal) {
  for (char const expected : literal) {
    if (offset_ >= text_.size()) {
      fail_eof("EOF while parsing a value");
      return false;
    }
    if (text_[offset_] != expected) {
      fail_peeked("expected ident");
      return false;
    }
    ++offset_;
  }
  return true;
}

std::optional<std::string> JsonRecordReader::describe_next_value() {
  auto const next = peek_value_start();
  if (!next) {
    fail_eof("EOF while parsing a value");
    return std::nullopt;
  }
  switch (*next) {
    case 'n':
      return expect_literal("null") ? std::optional<std::string>("null") : std::nullopt;
    case 't':
      return expect_literal("true") ? std::optional<std::string>("boolean `true`") : std::nullopt;
    case 'f':
      return expect_literal("false") ? std::optional<std::string>("boolean `false`") : std::nullopt;
    case '"': {
      ++offset_;
      std::string text;
      if (!parse_string_body(text)) {
        return std::nullopt;
      }
      return "string " + json_string_literal(text);
    }
    case '{':
      ++offset_;
      return "map";
    case '[':
      ++offset_;
      return "sequence";
    default:
      break;
  }
  if (*next == '-' || is_digit(*next)) {
    std::string_view token;
    bool integral = false;
    if (!scan_number(token, integral)) {
      return std::nullopt;
    }
    if (integral) {
      std::int64_t signed_value = 0;
      std::uint64_t unsigned_value = 0;
      auto const* const end = token.data() + token.size();
      if (std::from_chars(token.data(), end, unsigned_value).ptr == end) {
        return fmt::format("integer `{}`", unsigned_value);
      }
      if (std::from_chars(token.data(), end, signed_value).ptr == end) {
        return fmt::format("integer `{}`", signed_value);
      }
    }
    double const value = parse_decimal_double(token);
    return fmt::format("floating point `{}`", describe_float(value));
  }
  fail_peeked("expected value");
  return std::nullopt;
}

void JsonRecordReader::fail_invalid_type(std::string_view expected) {
  auto const found = describe_next_value();
  if (found) {
    fail_here(fmt::format("invalid type: {}, expected {}", *found, expected));
  }
}

std::optional<std::string> JsonRecordReader::read_string(std::string_view expected) {
  if (failed()) {
    return std::nullopt;
  }
  if (peek_value_start() == '"') {
    ++offset_;
    std::string text;
    if (!parse_string_body(text)) {
      return std::nullopt;
    }
    return text;
  }
  fail_invalid_type(expected);
  return std::nullopt;
}

std::optional<std::string> JsonRecordReader::read_optional_string(std::string_view expected, bool& ok) {
  ok = false;
  if (failed()) {
    return std::nullopt;
  }
  if (peek_value_start() == 'n') {
    ok = expect_literal("null");
    return std::nullopt;
  }
  auto text = read_string(expected);
  ok = text.has_value();
  return text;
}

std::optional<double> JsonRecordReader::read_optional_number(std::string_view expected, bool& ok) {
  ok = false;
  if (failed()) {
    return std::nullopt;
  }
  auto const next = peek_value_start();
  if (next == 'n') {
    ok = expect_literal("null");
    return std::nullopt;
  }
  if (next && (*next == '-' || is_digit(*next))) {
    std::string_view token;
    bool integral = false;
    if (!scan_number(token, integral)) {
      return std::nullopt;
    }
    double const value = parse_decimal_double(token);
    if (!std::isfinite(value)) {
      fail_here("number out of range");
      return std::nullopt;
    }
    ok = true;
    return value;
  }
  fail_invalid_type(expected);
  return std::nullopt;
}

// Values are skipped inside a record, whose own object is the first level of nesting.
bool JsonRecordReader::skip_value() { return !failed() && skip_value_at_depth(1); }

bool JsonRecordReader::skip_value_at_depth(std::size_t depth) {
  auto const next = peek_value_start();
  if (!next) {
    fail_eof("EOF while parsing a value");
    return false;
  }
  if (*next == '{' || *next == '[') {
    if (depth + 1 >= kMaxNestingDepth) {
      fail_peeked("recursion limit exceeded");
      return false;
    }
    ++offset_;
    if (*next == '{') {
      for (bool first = true; auto key = next_key(first); first = false) {
        if (!skip_value_at_depth(depth + 1)) {
          return false;
        }
      }
    } else {
      for (bool first = true; next_element(first); first = false) {
        if (!skip_value_at_depth(depth + 1)) {
          return false;
        }
      }
    }
    return !failed();
  }
  return describe_next_value().has_value();
}

bool JsonRecordReader::finish() {
  if (failed()) {
    return false;
  }
  skip_whitespace();
  if (offset_ < text_.size()) {
    fail_peeked("trailing characters");
    return false;
  }
  return true;
}

}  // namespace orv

namespace orv {

std::string json_double_text(double value) {
  if (value == 0) {
    return std::signbit(value) ? "-0.0" : "0.0";
  }
  // The shortest round-trip digits and the decimal exponent of the first one.
  char buffer[64];
  auto const end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  std::string_view const scientific(buffer, static_cast<std::size_t>(end - buffer));
  auto const e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  int exponent = 0;
  std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0), scientific.data() + scientific.size(),
                  exponent);
  std::string sign;
  if (mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char const c : mantissa) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  double const magnitude = std::fabs(value);
  if (magnitude >= 1e16 || magnitude < 1e-5) {
    std::string text = sign + digits.substr(0, 1);
    if (digits.size() > 1) {
      text += "." + digits.substr(1);
    }
    return text + (exponent < 0 ? "e-" : "e+") + std::to_string(std::abs(exponent));
  }
  if (exponent < 0) {
    return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  auto const whole_digits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole_digits) {
    return sign + digits + std::string(whole_digits - digits.size(), '0') + ".0";
  }
  return sign + digits.substr(0, whole_digits) + "." + digits.substr(whole_digits);
}

}  // namespace orv

namespace orv {

double parse_decimal_double(std::string_view text) {
  static locale_t const c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return ::strtod_l(std::string(text).c_str(), nullptr, c_locale);
}

}  // namespace orv
