/*
 * Turns JSON text into tokens with one offset that only moves forward over a borrowed view. The
 * caller looks at the next byte, picks the matching read method and calls it there; commas, colons
 * and brackets are left to that caller. A read method moves the offset past what it accepts and
 * does not rewind on failure, so a failed read ends the parse. Faults from every read method go
 * through fail_at, which adds the line and column to the message.
 */
#include "support/json_lexer.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "support/hex.h"
#include "support/text.h"

namespace orv {
namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Whether a number text whose value does not fit a double lies above 1 in magnitude (an overflow) rather
// than below it (an underflow).
bool magnitude_at_least_one(std::string_view number_text) {
  std::size_t i = number_text.front() == '-' ? 1 : 0;
  std::size_t const point = number_text.find('.');
  bool seen_nonzero = false;
  long long digits_before_point = 0;
  long long zeros_after_point = 0;
  for (; i < number_text.size() && number_text[i] != 'e' && number_text[i] != 'E'; ++i) {
    char const c = number_text[i];
    if (c == '.') continue;
    if (point == std::string_view::npos || i < point) {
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
  // The power of ten of the first nonzero digit: "123.4" has three digits before the point and
  // gives 2, "0.001" has two zeros after it and gives -3. Adding the written exponent gives the
  // size of the whole number, so "0.001e400" comes to 397, an overflow, and "1e-400" to -400, an
  // underflow.
  long long const decimal_exponent = digits_before_point > 0 ? digits_before_point - 1 : -(zeros_after_point + 1);
  long long exponent = 0;
  if (i < number_text.size()) {
    ++i;
    bool negative = false;
    if (number_text[i] == '+' || number_text[i] == '-') negative = number_text[i++] == '-';
    for (; i < number_text.size(); ++i) {
      // Stops accumulating once the exponent reaches a billion, so a very long run of exponent
      // digits cannot overflow the integer; the sign of the sum is settled by then for any text of
      // ordinary length.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (number_text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return decimal_exponent + exponent >= 0;
}

}  // namespace

std::string JsonLexer::position_text(std::string_view text, std::size_t index) {
  bool const at_end = index >= text.size();
  index = std::min(index, text.size());
  std::string_view const before = text.substr(0, index);
  std::size_t const last_newline = before.rfind('\n');
  std::size_t const line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < line_start; ++i) {
    if (text[i] == '\n') ++line;
  }
  // A byte's column counts it; the end of the text has the column of the last byte.
  std::size_t const column = index - line_start + (at_end ? 0 : 1);
  return fmt::format(" at line {} column {}", line, column);
}

bool JsonLexer::fail_at(std::size_t index, std::string_view what) {
  // Finding the place scans the text from its start, so it is done only for the fault that is
  // stored. The constant false lets callers return the call directly.
  if (!fault_) {
    fault_ = std::string(what) + position_text(text_, index);
  }
  return false;
}

// Only the literal's own bytes are checked: "nullx" passes and leaves the x for the caller's next
// step to refuse.
bool JsonLexer::read_literal(std::string_view literal) {
  for (char const expected : literal) {
    if (at_end()) return fail_at_end("EOF while parsing a value");
    if (text_[offset_] != expected) return fail_next("expected ident");
    ++offset_;
  }
  return true;
}

// Copies unescaped bytes in whole runs and goes byte by byte only at escapes. `out` is appended to
// and then checked as a whole, so it should come in empty; after a failure it may hold part of the
// string.
bool JsonLexer::read_string(std::string& out) {
  std::size_t const quote = offset_;
  ++offset_;
  std::size_t run_start = offset_;
  while (true) {
    while (offset_ < text_.size()) {
      auto const c = static_cast<unsigned char>(text_[offset_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++offset_;
    }
    if (at_end()) return fail_at_end("EOF while parsing a string");
    auto const c = peek();
    out.append(text_, run_start, offset_ - run_start);
    if (c == '"') {
      ++offset_;
      break;
    }
    if (c != '\\') return fail_next("control character (\\u0000-\\u001F) found while parsing a string");
    ++offset_;
    if (!read_escape(out)) return false;
    run_start = offset_;
  }
  // Escapes only add whole scalar values, so the raw runs are valid exactly when the result is.
  if (!is_valid_utf8(out)) return fail_at(first_invalid_byte(quote), "invalid unicode code point");
  return true;
}

// After the backslash.
bool JsonLexer::read_escape(std::string& out) {
  if (at_end()) return fail_at_end("EOF while parsing a string");
  switch (text_[offset_]) {
    case '"': out.push_back('"'); break;
    case '\\': out.push_back('\\'); break;
    case '/': out.push_back('/'); break;
    case 'b': out.push_back('\b'); break;
    case 'f': out.push_back('\f'); break;
    case 'n': out.push_back('\n'); break;
    case 'r': out.push_back('\r'); break;
    case 't': out.push_back('\t'); break;
    case 'u': {
      // The backslash, where a surrogate without its partner is reported.
      std::size_t const escape = offset_ - 1;
      ++offset_;
      std::uint32_t first = 0;
      if (!read_hex4(first)) return false;
      if (first >= 0xDC00 && first <= 0xDFFF) return fail_at(escape, "lone leading surrogate in hex escape");
      if (first < 0xD800 || first > 0xDBFF) {
        append_utf8(out, first);
        return true;
      }
      std::size_t const second_escape = offset_;
      for (char const expected : {'\\', 'u'}) {
        if (at_end()) return fail_at_end("EOF while parsing a string");
        if (text_[offset_] != expected) return fail_next("unexpected end of hex escape");
        ++offset_;
      }
      std::uint32_t second = 0;
      if (!read_hex4(second)) return false;
      if (second < 0xDC00 || second > 0xDFFF) return fail_at(second_escape, "lone leading surrogate in hex escape");
      append_utf8(out, 0x10000 + (((first - 0xD800) << 10) | (second - 0xDC00)));
      return true;
    }
    default:
      return fail_next("invalid escape");
  }
  ++offset_;
  return true;
}

bool JsonLexer::read_hex4(std::uint32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return fail_at_end("EOF while parsing a string");
    int const digit = hex_digit_value(text_[offset_]);
    if (digit < 0) return fail_next("invalid escape");
    out = out * 16 + static_cast<std::uint32_t>(digit);
    ++offset_;
  }
  return true;
}

// Runs only after read_string has passed the closing quote, so each backslash here is known to
// begin a complete escape and reading the byte after it stays inside the text.
std::size_t JsonLexer::first_invalid_byte(std::size_t quote) const {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = quote + 1;
  while (i < text_.size() && text_[i] != '"') {
    if (text_[i] == '\\') {
      // Escapes were read already; they add only valid scalar values.
      i += text_[i + 1] == 'u' ? 6 : 2;
      continue;
    }
    std::size_t next = i;
    // U+FFFD written out in the text decodes to the same value as a malformed sequence, so the raw
    // bytes tell them apart.
    if (decode_utf8_at(text_, next) == 0xFFFD && text_.substr(i, 3) != kReplacement) return i;
    i = next;
  }
  return quote;
}

bool JsonLexer::read_number(JsonNumber& out) {
  std::size_t const start = offset_;
  bool const negative = peek() == '-';
  if (negative) ++offset_;
  if (at_end()) return fail_at_end("EOF while parsing a value");
  unsigned char const first = peek();
  if (!is_digit(first)) return fail_next("invalid number");
  ++offset_;
  std::uint64_t significand = first - '0';
  bool overflowed = false;
  if (first == '0') {
    if (is_digit(peek_or_null())) return fail_next("invalid number");
  } else {
    while (is_digit(peek_or_null())) {
      auto const digit = static_cast<std::uint64_t>(peek() - '0');
      // Tests before multiplying, since the product would wrap. After 1844674407370955161 a digit
      // 5 still fits and a 6 does not. Later digits are still consumed so that the number's text
      // is complete.
      if (!overflowed && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflowed = true;
      if (!overflowed) significand = significand * 10 + digit;
      ++offset_;
    }
  }
  bool is_float = overflowed;
  if (peek_or_null() == '.') {
    ++offset_;
    if (at_end()) return fail_at_end("EOF while parsing a value");
    if (!is_digit(peek())) return fail_next("invalid number");
    while (is_digit(peek_or_null())) ++offset_;
    is_float = true;
  }
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    ++offset_;
    if (peek_or_null() == '+' || peek_or_null() == '-') ++offset_;
    if (at_end()) return fail_at_end("EOF while parsing a value");
    if (!is_digit(peek())) return fail_next("invalid number");
    while (is_digit(peek_or_null())) ++offset_;
    is_float = true;
  }
  // A view into the lexer's text, valid only as long as that text.
  out.text = text_.substr(start, offset_ - start);
  if (!is_float) {
    if (!negative) {
      out.kind = JsonNumberClass::Unsigned;
      out.unsigned_value = significand;
      return true;
    }
    constexpr std::uint64_t kMostNegativeMagnitude = std::uint64_t{1} << 63;
    // "-0" is left out so that it becomes a double and keeps its sign. The magnitude 2^63 has no
    // positive int64 form to negate, hence the direct minimum below.
    if (significand != 0 && significand <= kMostNegativeMagnitude) {
      out.kind = JsonNumberClass::Signed;
      out.signed_value = significand == kMostNegativeMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                               : -static_cast<std::int64_t>(significand);
      return true;
    }
  }
  out.kind = JsonNumberClass::Float;
  auto const result = std::from_chars(out.text.data(), out.text.data() + out.text.size(), out.float_value);
  // from_chars leaves the value unset for both overflow and underflow, so the digits decide which
  // one it was.
  if (result.ec == std::errc::result_out_of_range) {
    if (magnitude_at_least_one(out.text)) return fail_at(start, "number out of range");
    out.float_value = negative ? -0.0 : 0.0;
  }
  return true;
}

}  // namespace orv
