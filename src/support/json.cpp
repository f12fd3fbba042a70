/*
 * Converts JSON values to text and text to JSON values, for both Json and OrderedJson. Writing is
 * one recursive walk, write_json, that appends to a string and hands strings and floats to helpers
 * which the public append functions also use. Reading builds a Reader for one text; its methods
 * share the position of one JsonLexer, so each must start where the previous one stopped. A fault
 * is thrown as ParseFailure from whatever depth it occurs at and becomes a failed Result at the
 * parse entry points. Byte arrays have their own route, which fills a byte vector without making a
 * JSON value per element.
 */
#include "support/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "support/json_lexer.h"
#include "support/text.h"

namespace orv {

namespace {

// ---------------------------------------------------------------------------------------------------------
// Writing

// Shortest round-trip digits of a finite, non-zero double and the decimal exponent of its first digit.
struct ShortestDigits {
  // No sign, point or trailing zeros: 1500.0 gives "15" with exponent 3.
  std::string digits;
  int exponent = 0;  // value = 0.d1d2d3... * 10^(exponent + 1)
};

// Lets std::to_chars pick the shortest scientific form and takes it apart: 1.5e-7 is printed as
// "1.5e-07", which leaves digits "15" and exponent -7. The sign is dropped by fabs, so callers
// write it themselves, and they handle zero and non-finite values before coming here.
ShortestDigits shortest_digits(double value) {
  char buffer[64];
  auto const result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
  std::string_view const text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  auto const e = text.find('e');
  ShortestDigits out;
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  // std::from_chars accepts a minus sign but not a plus, so the "+" that to_chars writes in
  // "1e+16" has to be stepped over or the exponent would stay 0.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), out.exponent);
  return out;
}

// The number form of the JSON writer: integers keep ".0", large and small magnitudes use an exponent
// ("1e16", "1.5e-7"), everything else plain decimals.
void append_json_float(std::string& out, double value) {
  // JSON has no spelling for NaN or the infinities, so they become null and do not read back as
  // numbers.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // Tested with signbit rather than `value < 0` so that negative zero comes out as "-0.0".
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) {
    out.append("0.0");
    return;
  }
  ShortestDigits const parts = shortest_digits(value);
  int const length = static_cast<int>(parts.digits.size());
  int const point = parts.exponent + 1;  // position of the decimal point after the first `point` digits
  // Number of zeros needed between the last digit and the point; negative when the point falls
  // inside the digits. For 1500.0 the digits are "15" and point is 4, so k is 2 and the text is
  // "1500.0".
  int const k = point - length;
  // The limit of 16 digits before the point makes 1e15 the last power of ten written out in full;
  // 1e16 has point 17 and falls through to the exponent form.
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
    // Exponent form has one digit before the point and no point at all for a single digit: "1e16",
    // but "1.5e-7".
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

// Whether any of the eight bytes of `word` must be escaped: a control character, a quote or a backslash.
bool needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  // XOR with a repeated character turns every byte equal to it into zero, which reduces the quote
  // and backslash tests to a search for a zero byte.
  auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  bool const control = ((word - kOnes * 0x20) & ~word & kHigh) != 0;
  return control || has_zero(word ^ (kOnes * '"')) || has_zero(word ^ (kOnes * '\\'));
}

// Copies text in runs: run_start marks the first byte not yet written, and output happens only
// when a byte needs an escape or the text ends. Bytes from 0x7F up are copied as they are, so the
// caller must have made sure the text is valid UTF-8.
void append_escaped_valid(std::string& out, std::string_view text) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Eight plain bytes at a time: most text has nothing to escape.
    while (i + 8 <= text.size()) {
      std::uint64_t word = 0;
      // memcpy because the text may start at any address; reading through a cast pointer would
      // break the alignment and aliasing rules.
      std::memcpy(&word, text.data() + i, sizeof word);
      // Some byte in this word needs an escape, but not which one. The code below then goes byte
      // by byte, and the word test is tried again from each new position.
      if (needs_escape(word)) break;
      i += 8;
    }
    // The word loop can land exactly on the end, where text[i] must not be read.
    if (i >= text.size()) break;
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
  // The rest after the last escape. When the last byte was itself escaped, run_start equals the
  // size and nothing is added.
  out.append(text, run_start);
}

// Invalid UTF-8 is passed through utf8_lossy before escaping, so the writer does not fail on such
// text. Also used for object keys.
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
    // Kept apart from the signed case because values above the std::int64_t maximum, such as
    // 18446744073709551615, would not survive it.
    case nlohmann::json::value_t::number_unsigned:
      out.append(std::to_string(value.template get<std::uint64_t>()));
      return;
    case nlohmann::json::value_t::number_float:
      append_json_float(out, value.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      append_json_string(out, value.template get_ref<std::string const&>());
      return;
    // Stays on one line even in the indented form, and reads back as an ordinary array of numbers
    // unless its key is listed in byte_array_members.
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
      // Without this case an empty array would be split over two lines in the indented form.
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
// Reading. The reader follows serde_json's grammar and failure texts; the tokens and the place of a fault
// (the first byte of what is wrong) come from the shared lexer, as in the record reader.

struct ParseFailure {
  // Taken from the lexer's fault(); the entry point that catches the failure moves it into the
  // failed Result.
  std::string message;
};

std::string unexpected_string_text(std::string_view text) {
  // As Rust's Debug form of a string: quoted, with escapes for quotes, backslashes and control characters.
  std::string out = "string \"";
  std::size_t offset = 0;
  while (offset < text.size()) {
    std::size_t const start = offset;
    // Moves offset past the character it decodes, which is what ends this loop; start keeps the
    // beginning so that printable characters can be copied as their original bytes.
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

// Recursive descent over one text. Each parse method leaves the lexer just past what it read, and
// failures leave by exception, so a Reader serves for one parse call only.
class Reader {
 public:
  Reader(std::string_view text, JsonReadOptions const& options)
      : lexer_(text), options_(options), remaining_depth_(options.max_depth) {}

  template <typename J>
  J parse_document() {
    J value = parse_value<J>();
    // skip_whitespace returns true when a byte is left to read. At this point that means text
    // after the document's single value.
    if (lexer_.skip_whitespace()) throw_next("trailing characters");
    return value;
  }

  std::vector<std::uint8_t> parse_byte_array();

 private:
  // Compares the key alone, so a listed name applies to objects at every depth, not just to the
  // outermost one.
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
    if (!lexer_.skip_whitespace() || lexer_.peek() != '[') return parse_value<J>();
    return J::binary(parse_byte_elements());
  }

  std::vector<std::uint8_t> parse_byte_elements();
  bool take_plain_bytes(std::vector<std::uint8_t>& bytes);

  // A lexer call that failed: its fault ends the reading.
  void check(bool ok) const {
    if (!ok) throw ParseFailure{lexer_.fault()};
  }
  // The lexer turns the index and the text into its fault, so failures raised here are worded by
  // the same means as those the lexer finds itself.
  [[noreturn]] void throw_at(std::size_t index, std::string_view what) {
    lexer_.fail_at(index, what);
    throw ParseFailure{lexer_.fault()};
  }
  [[noreturn]] void throw_next(std::string_view what) { throw_at(lexer_.offset(), what); }

  // Called before the opening bracket is consumed, so the failure points at that bracket. The last
  // level is never handed out: a max_depth of 3 allows two nested containers and refuses the
  // third.
  void enter_container() {
    if (remaining_depth_ <= 1) throw_next("recursion limit exceeded");
    --remaining_depth_;
  }
  // Skipped when a failure is thrown, which leaves the count too low; that does not matter because
  // the Reader is dropped then.
  void leave_container() { ++remaining_depth_; }

  std::string parse_string() {
    std::string out;
    check(lexer_.read_string(out));
    return out;
  }

  JsonNumber parse_number() {
    JsonNumber number;
    check(lexer_.read_number(number));
    return number;
  }

  template <typename J>
  J parse_value() {
    if (!lexer_.skip_whitespace()) throw_next("EOF while parsing a value");
    switch (lexer_.peek()) {
      case 'n':
        check(lexer_.read_literal("null"));
        return J(nullptr);
      case 't':
        check(lexer_.read_literal("true"));
        return J(true);
      case 'f':
        check(lexer_.read_literal("false"));
        return J(false);
      case '"':
        return J(parse_string());
      case '[':
        return parse_array<J>();
      case '{':
        return parse_object<J>();
      default:
        if (lexer_.peek() == '-' || (lexer_.peek() >= '0' && lexer_.peek() <= '9')) return number_value<J>(parse_number());
        throw_next("expected value");
    }
  }

  // Keeps the lexer's number class, so large unsigned integers stay exact instead of passing
  // through a double.
  template <typename J>
  static J number_value(JsonNumber const& number) {
    switch (number.kind) {
      case JsonNumberClass::Unsigned: return J(number.unsigned_value);
      case JsonNumberClass::Signed: return J(number.signed_value);
      case JsonNumberClass::Float: break;
    }
    return J(number.float_value);
  }

  template <typename J>
  J parse_array() {
    enter_container();
    lexer_.advance();
    J array = J::array();
    bool first = true;
    while (true) {
      if (!lexer_.skip_whitespace()) throw_next("EOF while parsing a list");
      char c = static_cast<char>(lexer_.peek());
      // Reached before the first element and after each complete one, so it closes both empty and
      // filled arrays. A bracket straight after a comma is caught further down.
      if (c == ']') break;
      if (!first) {
        if (c != ',') throw_next("expected `,` or `]`");
        lexer_.advance();
        if (!lexer_.skip_whitespace()) throw_next("EOF while parsing a value");
        // Checked here because parse_value would report the bracket as "expected value" instead.
        if (lexer_.peek() == ']') throw_next("trailing comma");
      }
      first = false;
      array.push_back(parse_value<J>());
    }
    lexer_.advance();
    leave_container();
    return array;
  }

  template <typename J>
  J parse_object() {
    enter_container();
    lexer_.advance();
    J object = J::object();
    std::unordered_set<std::string> seen_keys;  // only for ordered objects past a few members
    bool first = true;
    while (true) {
      if (!lexer_.skip_whitespace()) throw_next("EOF while parsing an object");
      char c = static_cast<char>(lexer_.peek());
      if (c == '}') break;
      if (!first) {
        if (c != ',') throw_next("expected `,` or `}`");
        lexer_.advance();
        if (!lexer_.skip_whitespace()) throw_next("EOF while parsing a value");
        // Read again because c still holds the comma, and the key check below depends on it.
        c = static_cast<char>(lexer_.peek());
        if (c == '}') throw_next("trailing comma");
      }
      first = false;
      if (c != '"') throw_next("key must be a string");
      // Remembered before the key is read, so that a duplicate is reported at its opening quote
      // and not after it.
      std::size_t const key_start = lexer_.offset();
      std::string key = parse_string();
      // contains_key may record the key as seen, so it has to be called once per member, before
      // that member is stored.
      if (!options_.allow_duplicate_keys && contains_key(object, seen_keys, key)) {
        throw_at(key_start, fmt::format("duplicate field `{}`", key));
      }
      if (!lexer_.skip_whitespace()) throw_next("EOF while parsing an object");
      if (lexer_.peek() != ':') throw_next("expected `:`");
      lexer_.advance();
      J value = reads_bytes(key) ? parse_binary_value<J>() : parse_value<J>();
      // When duplicates are allowed the later value replaces the earlier one: {"a":1,"a":2} yields
      // 2.
      object[std::move(key)] = std::move(value);
    }
    lexer_.advance();
    leave_container();
    return object;
  }

  template <typename J>
  static bool contains_key(J const& object, std::unordered_set<std::string>& seen, std::string const& key) {
    if constexpr (std::is_same_v<J, OrderedJson>) {
      // Ordered objects search linearly; large ones keep a set of their keys instead.
      constexpr std::size_t kLinearSearchLimit = 16;
      if (object.size() < kLinearSearchLimit) return object.contains(key);
      // Empty means the set was not filled yet, since the object has at least 16 keys by now. The
      // 17th member triggers the fill; after that each call adds its own key, which keeps the set
      // in step with the object.
      if (seen.empty()) {
        for (auto it = object.begin(); it != object.end(); ++it) seen.insert(it.key());
      }
      // Tests and records in one step: insert reports false in `second` when the key was there
      // already.
      return !seen.insert(key).second;
    } else {
      (void)seen;
      return object.contains(key);
    }
  }

  // A value that is not a sequence where one is expected: read it (for its description) and fail at its
  // first byte.
  [[noreturn]] void fail_unexpected(std::string_view expected) {
    std::size_t const start = lexer_.offset();
    std::string found;
    switch (lexer_.peek_or_null()) {
      case 'n': check(lexer_.read_literal("null")); found = "null"; break;
      case 't': check(lexer_.read_literal("true")); found = "boolean `true`"; break;
      case 'f': check(lexer_.read_literal("false")); found = "boolean `false`"; break;
      case '"': found = unexpected_string_text(parse_string()); break;
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default:
        if (lexer_.peek_or_null() == '-' || (lexer_.peek_or_null() >= '0' && lexer_.peek_or_null() <= '9')) {
          found = number_text(parse_number());
          break;
        }
        throw_next("expected value");
    }
    throw_at(start, fmt::format("invalid type: {}, expected {}", found, expected));
  }

  static std::string number_text(JsonNumber const& number) {
    switch (number.kind) {
      case JsonNumberClass::Unsigned: return fmt::format("integer `{}`", number.unsigned_value);
      case JsonNumberClass::Signed: return fmt::format("integer `{}`", number.signed_value);
      case JsonNumberClass::Float: break;
    }
    return fmt::format("floating point `{}`", plain_float_text(number.float_value));
  }

  std::uint8_t parse_byte_element();

  JsonLexer lexer_;
  JsonReadOptions options_;
  // Containers that may still be opened, plus one; see enter_container.
  std::size_t remaining_depth_;
};

// Reads one element that take_plain_bytes refused. The fast path moves the lexer only once it
// accepts, so the full grammar can start over at the first digit: 256 passes the digit loop, is
// too large, and ends as "invalid value: integer `256`, expected u8".
std::uint8_t Reader::parse_byte_element() {
  // Fast path: a plain integer of at most three digits followed by a non-digit.
  std::string_view const text = lexer_.text();
  std::size_t const index = lexer_.offset();
  unsigned char c = lexer_.peek();
  if (c >= '1' && c <= '9') {
    unsigned value = c - '0';
    std::size_t i = index + 1;
    std::size_t const limit = std::min(text.size(), index + 3);
    while (i < limit && text[i] >= '0' && text[i] <= '9') value = value * 10 + static_cast<unsigned>(text[i++] - '0');
    // Zero stands for the end of the text. A fourth digit, a point or an exponent means the number
    // goes on, so the digits read so far are not its value.
    unsigned char const after = i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
    if (value <= 255 && !(after >= '0' && after <= '9') && after != '.' && after != 'e' && after != 'E') {
      lexer_.advance(i - index);
      return static_cast<std::uint8_t>(value);
    }
  } else if (c == '0') {
    // A digit after a leading zero is not taken as a new number; "01" is left to the full grammar.
    unsigned char const after = index + 1 < text.size() ? static_cast<unsigned char>(text[index + 1]) : 0;
    if (!(after >= '0' && after <= '9') && after != '.' && after != 'e' && after != 'E') {
      lexer_.advance();
      return 0;
    }
  }

  // Everything else goes through the full number grammar for the exact failure.
  if (c != '-' && !(c >= '0' && c <= '9')) fail_unexpected("u8");
  JsonNumber const number = parse_number();
  switch (number.kind) {
    case JsonNumberClass::Unsigned:
      if (number.unsigned_value <= 255) return static_cast<std::uint8_t>(number.unsigned_value);
      // throw_at does not return, so this case cannot run on into the next one.
      throw_at(index, fmt::format("invalid value: integer `{}`, expected u8", number.unsigned_value));
    case JsonNumberClass::Signed:
      throw_at(index, fmt::format("invalid value: integer `{}`, expected u8", number.signed_value));
    case JsonNumberClass::Float:
      break;
  }
  throw_at(index, fmt::format("invalid type: {}, expected u8", number_text(number)));
}

// Entry for a text that is nothing but a byte array. It needs a fresh Reader, since it allows only
// white space before the bracket and after the closing one.
std::vector<std::uint8_t> Reader::parse_byte_array() {
  if (!lexer_.skip_whitespace()) throw_next("EOF while parsing a value");
  if (lexer_.peek() != '[') fail_unexpected("a sequence");
  std::vector<std::uint8_t> bytes = parse_byte_elements();
  if (lexer_.skip_whitespace()) throw_next("trailing characters");
  return bytes;
}

// From the opening bracket to just past the closing one.
std::vector<std::uint8_t> Reader::parse_byte_elements() {
  std::vector<std::uint8_t> bytes;
  lexer_.advance();
  // Elements take at least two bytes each ("1,"), so this bound never reallocates.
  bytes.reserve((lexer_.text().size() - lexer_.offset()) / 2 + 1);
  bool first = true;
  while (true) {
    if (!lexer_.skip_whitespace()) throw_next("EOF while parsing a list");
    char const c = static_cast<char>(lexer_.peek());
    if (c == ']') break;
    if (!first) {
      if (c != ',') throw_next("expected `,` or `]`");
      lexer_.advance();
      if (!lexer_.skip_whitespace()) throw_next("EOF while parsing a value");
      if (lexer_.peek() == ']') throw_next("trailing comma");
    }
    first = false;
    // A plain run is taken whole, anything else one element at a time. In "[1, 2]" the space ends
    // the run after 1; this loop then reads the comma and the space, and 2 starts a new run.
    if (!take_plain_bytes(bytes)) bytes.push_back(parse_byte_element());
  }
  lexer_.advance();
  return bytes;
}

// At the first byte of an element: takes the run of elements written the plain way ("0".."255" each, joined
// by bare commas) in one tight loop, as the general loop would read them; stops after the last element of the
// run, before whatever follows it (white space, "]", a comma not followed by a digit, an element of another
// form), which the general loop then reads with its checks and failure texts. False when the first element
// is not plain.
bool Reader::take_plain_bytes(std::vector<std::uint8_t>& out) {
  // A local vector: its end stays in a register, where the caller's would be read again after every byte
  // stored (a byte store may alias anything).
  std::vector<std::uint8_t> bytes = std::move(out);
  std::string_view const text = lexer_.text();
  char const* const end = text.data() + text.size();
  char const* const first = text.data() + lexer_.offset();
  char const* at = first;
  char const* taken = nullptr;  // just past the last element taken
  auto digit = [](char c) { return static_cast<unsigned char>(c - '0') <= 9; };
  auto is_number_tail = [](char c) { return c == '.' || c == 'e' || c == 'E'; };
  bool more = true;  // `at` is the first byte of an element that may be plain
  // Five bytes cover three digits plus the two bytes looked at behind them, next[0] and next[1],
  // so nothing in this loop needs its own end check.
  while (more && end - at >= 5) {
    char const* next = at;
    // Unsigned arithmetic makes bytes below '0' wrap to huge values, so the single test against 9
    // rejects both sides of the digit range.
    unsigned value = static_cast<unsigned char>(*next) - unsigned{'0'};
    if (value > 9) break;
    ++next;
    // A leading zero takes no further digits, so "01" reaches the check below with a digit next
    // and is refused.
    if (value != 0 && digit(*next)) {
      value = value * 10 + static_cast<unsigned>(*next++ - '0');
      if (digit(*next)) value = value * 10 + static_cast<unsigned>(*next++ - '0');
    }
    // Breaking off leaves taken behind the previous element. In "1,300" the lexer ends up after
    // the 1, and the general loop reads the comma and reports 300.
    if (value > 255 || digit(*next) || is_number_tail(*next)) break;
    bytes.push_back(static_cast<std::uint8_t>(value));
    taken = next;
    more = next[0] == ',' && digit(next[1]);
    at = next + 1;
  }
  // The last bytes of the text, each read checked against its end.
  while (more && at < end) {
    char const* next = at;
    unsigned value = static_cast<unsigned char>(*next) - unsigned{'0'};
    if (value > 9) break;
    ++next;
    if (value != 0 && next < end && digit(*next)) {
      value = value * 10 + static_cast<unsigned>(*next++ - '0');
      if (next < end && digit(*next)) value = value * 10 + static_cast<unsigned>(*next++ - '0');
    }
    if (value > 255 || (next < end && (digit(*next) || is_number_tail(*next)))) break;
    bytes.push_back(static_cast<std::uint8_t>(value));
    taken = next;
    more = end - next >= 2 && next[0] == ',' && digit(next[1]);
    at = next + 1;
  }
  // Has to happen before either return: the caller's vector was emptied by the move above and
  // holds the earlier elements again only from here on.
  out = std::move(bytes);
  // No element was taken, so the lexer has not moved and the caller can read the same element the
  // slow way.
  if (taken == nullptr) return false;
  lexer_.advance(static_cast<std::size_t>(taken - first));
  return true;
}

// Only ParseFailure is turned into a failed Result; other exceptions, such as std::bad_alloc, pass
// through to the caller.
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

void append_json_text(std::string& out, std::string_view text) { append_json_string(out, text); }
void append_json_double(std::string& out, double value) { append_json_float(out, value); }

// Adds to whatever the string already holds, which spares a temporary when a larger text is being
// built.
void append_compact_json(std::string& out, Json const& value) { write_json(out, value, -1, 0); }
void append_compact_json(std::string& out, OrderedJson const& value) { write_json(out, value, -1, 0); }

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

// Uses the same phrases as Reader::fail_unexpected, so a type mismatch found after parsing reads
// like one found during it.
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
  // Containers are answered first so that the conversion to Json below does not copy a whole tree
  // just to name its type.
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
    // Default options are enough, because this route opens no counted container and looks up no
    // keys.
    Reader reader(text, {});
    return reader.parse_byte_array();
  } catch (ParseFailure& failure) {
    return fail(std::move(failure.message));
  }
}

// The pointer refers into value and lasts only as long as that member does. A member that is
// present but null gives a pointer to a null value, not nullptr.
Json const* json_member(Json const& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto const found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// An empty string stays a string; only a missing one becomes null.
OrderedJson optional_text(std::optional<std::string> const& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// False means the member is present with a type other than string. A missing or null member counts
// as success and leaves out unchanged, so a caller's default survives.
bool read_optional_text(Json const& object, char const* key, std::optional<std::string>& out) {
  auto const it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace orv
