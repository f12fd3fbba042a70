/*
 * Walks one JSON record on demand and also writes strings and doubles as JSON text. A caller opens
 * the object, asks next_key for each key with `first` true only on the first call, reads or skips
 * exactly one value after each key, and calls finish at the end. All position and fault state sits
 * in the lexer, apart from the place of the last key. Once a fault is stored, the key, element and
 * value readers return at once, so a loop can run out and check failed() afterwards.
 */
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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A float as the "invalid type" fault shows it: shortest form, whole values with ".0".
std::string describe_float(double value) {
  char buffer[64];
  auto const end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  std::string text(buffer, end);
  // The shortest form may already have an exponent, as 100000 gives "1e+05", and is then left
  // alone; the n catches "nan" and "inf". A plain "3" becomes "3.0", which keeps it distinct from
  // an integer in the fault text.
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
        // The cast matters where char is signed: bytes from 0x80 up would be negative and be
        // escaped as control characters, breaking UTF-8 text.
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

void JsonRecordReader::fail_here(std::string_view what) {
  std::size_t const consumed = lexer_.offset();
  if (consumed >= lexer_.text().size()) {
    lexer_.fail_at_end(what);
  } else {
    // The offset is one past the last consumed byte, hence the step back. With the offset at the
    // end of the text, fail_at_end already yields that last byte's column.
    lexer_.fail_at(consumed == 0 ? 0 : consumed - 1, what);
  }
}

void JsonRecordReader::fail_next(std::string_view what) {
  lexer_.skip_whitespace();
  lexer_.fail_next(what);
}

void JsonRecordReader::skip_whitespace() { lexer_.skip_whitespace(); }

std::optional<char> JsonRecordReader::peek_value_start() {
  if (!lexer_.skip_whitespace()) {
    return std::nullopt;
  }
  return static_cast<char>(lexer_.peek());
}

bool JsonRecordReader::begin_object() {
  auto const next = peek_value_start();
  // An empty optional differs from any character, so the end of the text enters this branch too
  // and gets its own message.
  if (next != '{') {
    next ? lexer_.fail_next("expected `{`") : lexer_.fail_at_end("EOF while parsing a value");
    return false;
  }
  lexer_.advance();
  return true;
}

bool JsonRecordReader::begin_array() {
  auto const next = peek_value_start();
  if (next != '[') {
    next ? lexer_.fail_next("expected `[`") : lexer_.fail_at_end("EOF while parsing a value");
    return false;
  }
  lexer_.advance();
  return true;
}

std::optional<std::string> JsonRecordReader::next_key(bool first) {
  if (failed()) {
    return std::nullopt;
  }
  auto next = peek_value_start();
  if (!next) {
    lexer_.fail_at_end("EOF while parsing an object");
    return std::nullopt;
  }
  // Accepted before any comma is looked for, so it closes both an empty object and one whose last
  // value was just read. A brace after a comma is caught below as a trailing comma.
  if (*next == '}') {
    lexer_.advance();
    return std::nullopt;
  }
  if (!first) {
    if (*next != ',') {
      lexer_.fail_next("expected `,` or `}`");
      return std::nullopt;
    }
    lexer_.advance();
    next = peek_value_start();
    if (!next) {
      lexer_.fail_at_end("EOF while parsing a value");
      return std::nullopt;
    }
    if (*next == '}') {
      lexer_.fail_next("trailing comma");
      return std::nullopt;
    }
  }
  if (*next != '"') {
    lexer_.fail_next("key must be a string");
    return std::nullopt;
  }
  // Overwritten by every key, including those of nested objects that skip_value passes through.
  // Call fail_at_key before reading or skipping the key's value if that value may hold an object.
  key_start_ = lexer_.offset();
  std::string key;
  if (!lexer_.read_string(key)) {
    return std::nullopt;
  }
  next = peek_value_start();
  if (!next) {
    lexer_.fail_at_end("EOF while parsing an object");
    return std::nullopt;
  }
  if (*next != ':') {
    lexer_.fail_next("expected `:`");
    return std::nullopt;
  }
  lexer_.advance();
  return key;
}

// Leaves the offset at the first byte of the element, which the caller must consume before asking
// again. For "[," it answers true on the first call, and the value reader then refuses the comma.
bool JsonRecordReader::next_element(bool first) {
  if (failed()) {
    return false;
  }
  auto next = peek_value_start();
  if (!next) {
    lexer_.fail_at_end("EOF while parsing a list");
    return false;
  }
  if (*next == ']') {
    lexer_.advance();
    return false;
  }
  if (!first) {
    if (*next != ',') {
      lexer_.fail_next("expected `,` or `]`");
      return false;
    }
    lexer_.advance();
    next = peek_value_start();
    if (!next) {
      lexer_.fail_at_end("EOF while parsing a value");
      return false;
    }
    if (*next == ']') {
      lexer_.fail_next("trailing comma");
      return false;
    }
  }
  return true;
}

// Scalars are consumed whole, but of a container only the opening bracket is, since its kind is
// all the description needs. Code that wants to pass over a container must handle it before coming
// here, as skip_value_at_depth does.
std::optional<std::string> JsonRecordReader::describe_next_value() {
  auto const next = peek_value_start();
  if (!next) {
    lexer_.fail_at_end("EOF while parsing a value");
    return std::nullopt;
  }
  switch (*next) {
    case 'n':
      return lexer_.read_literal("null") ? std::optional<std::string>("null") : std::nullopt;
    case 't':
      return lexer_.read_literal("true") ? std::optional<std::string>("boolean `true`") : std::nullopt;
    case 'f':
      return lexer_.read_literal("false") ? std::optional<std::string>("boolean `false`") : std::nullopt;
    case '"': {
      std::string text;
      if (!lexer_.read_string(text)) {
        return std::nullopt;
      }
      return "string " + json_string_literal(text);
    }
    case '{':
      lexer_.advance();
      return "map";
    case '[':
      lexer_.advance();
      return "sequence";
    default:
      break;
  }
  if (*next == '-' || is_digit(*next)) {
    JsonNumber number;
    if (!lexer_.read_number(number)) {
      return std::nullopt;
    }
    switch (number.kind) {
      case JsonNumberClass::Unsigned: return fmt::format("integer `{}`", number.unsigned_value);
      case JsonNumberClass::Signed: return fmt::format("integer `{}`", number.signed_value);
      case JsonNumberClass::Float: break;
    }
    return fmt::format("floating point `{}`", describe_float(parse_decimal_double(number.text)));
  }
  lexer_.fail_next("expected value");
  return std::nullopt;
}

void JsonRecordReader::fail_invalid_type(std::string_view expected) {
  lexer_.skip_whitespace();
  // Saved first because describing the value moves the offset past it. If the value is itself
  // malformed, describing it stores that fault instead and no type mismatch is reported.
  std::size_t const start = lexer_.offset();
  auto const found = describe_next_value();
  if (found) {
    lexer_.fail_at(start, fmt::format("invalid type: {}, expected {}", *found, expected));
  }
}

std::optional<std::string> JsonRecordReader::read_string(std::string_view expected) {
  if (failed()) {
    return std::nullopt;
  }
  // The end of the text also falls through to fail_invalid_type, which reports it as an EOF.
  if (peek_value_start() == '"') {
    std::string text;
    if (!lexer_.read_string(text)) {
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
    // No other JSON value starts with n, so a misspelt null fails as a literal, not as a type
    // mismatch. Nothing returned with `ok` true means null; nothing with `ok` false means a fault.
    ok = lexer_.read_literal("null");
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
    ok = lexer_.read_literal("null");
    return std::nullopt;
  }
  if (next && (*next == '-' || is_digit(*next))) {
    std::size_t const start = lexer_.offset();
    JsonNumber number;
    if (!lexer_.read_number(number)) {
      return std::nullopt;
    }
    // The record's numbers are doubles, integers included, read as strtod reads them.
    double const value = parse_decimal_double(number.text);
    if (!std::isfinite(value)) {
      lexer_.fail_at(start, "number out of range");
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

// `depth` is the number of containers already open around the value. Recursion goes one call
// deeper per container, so the limit also bounds the stack.
bool JsonRecordReader::skip_value_at_depth(std::size_t depth) {
  auto const next = peek_value_start();
  if (!next) {
    lexer_.fail_at_end("EOF while parsing a value");
    return false;
  }
  if (*next == '{' || *next == '[') {
    // Checked before the bracket is consumed, so the fault lands on it. The record is level 1 and
    // level 127 is the deepest allowed, which leaves 126 nested containers inside the record.
    if (depth + 1 >= kMaxNestingDepth) {
      lexer_.fail_next("recursion limit exceeded");
      return false;
    }
    lexer_.advance();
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
    // The loops end alike on a closing bracket and on a fault.
    return !failed();
  }
  // Skipped scalars are fully parsed, so a bad escape or an out of range number under an unknown
  // key still fails the record.
  return describe_next_value().has_value();
}

bool JsonRecordReader::finish() {
  if (failed()) {
    return false;
  }
  if (lexer_.skip_whitespace()) {
    lexer_.fail_next("trailing characters");
    return false;
  }
  return true;
}

}  // namespace orv

namespace orv {

std::string json_double_text(double value) {
  // Zero is below 1e-5 and would otherwise take the exponent form. It compares equal to -0.0, so
  // the sign bit is read separately.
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
  // from_chars accepts a minus but not a plus, so the plus is stepped over. 1200 is "1.2e+03" here
  // and gives the digits "12" and exponent 3.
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
    // to_string drops the padding zero of the scientific form: "1.5e-07" comes out as "1.5e-7".
    return text + (exponent < 0 ? "e-" : "e+") + std::to_string(std::abs(exponent));
  }
  if (exponent < 0) {
    // 0.0025 has digits "25" and exponent -3, so two zeros go between the point and the digits.
    return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  auto const whole_digits = static_cast<std::size_t>(exponent) + 1;
  // 1200 has four whole digits but only "12" to fill them, so two zeros and ".0" follow. 12.5 has
  // the digits "125" and two whole digits, and takes the split below.
  if (digits.size() <= whole_digits) {
    return sign + digits + std::string(whole_digits - digits.size(), '0') + ".0";
  }
  return sign + digits.substr(0, whole_digits) + "." + digits.substr(whole_digits);
}

}  // namespace orv

namespace orv {

double parse_decimal_double(std::string_view text) {
  // Created once on first use and kept for the life of the process. Under a locale with a decimal
  // comma, plain strtod would stop at the point and read "2.5" as 2.
  static locale_t const c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // The copy supplies the terminating null that strtod_l needs, as a view may end in the middle of
  // a larger text.
  return ::strtod_l(std::string(text).c_str(), nullptr, c_locale);
}

}  // namespace orv
