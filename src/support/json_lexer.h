#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

// The class of a JSON number as both strict readers keep it: a non-negative integer that fits 64 bits, a
// negative one that fits, or anything else (a fraction, an exponent, an integer too large) as a double.
enum class JsonNumberClass { Unsigned, Signed, Float };

struct JsonNumber {
  JsonNumberClass kind = JsonNumberClass::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string_view text;  // the number as written
};

// The tokens of JSON text under the strict readers (support/json.h, support/json_record_reader.h): white
// space, literals, strings (decoded), numbers (classed) and the place of a fault.
//
// Where a fault is reported, one rule for both readers: the line (1-based) and column (1-based, in bytes) of
// the first byte of what is wrong, the unexpected character, or the first byte of a token that is well formed
// but not acceptable (a number out of range, a value of the wrong type, a repeated key, a surrogate escape
// without its pair). A fault at the end of the text names the column of its last byte, so an empty text fails
// "at line 1 column 0".
//
// A failing method records its fault and answers false; the first fault is kept.
class JsonLexer {
 public:
  explicit JsonLexer(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  std::size_t offset() const { return offset_; }
  bool at_end() const { return offset_ >= text_.size(); }
  // The byte at the current place; only when not at the end.
  unsigned char peek() const { return static_cast<unsigned char>(text_[offset_]); }
  // 0 at the end.
  unsigned char peek_or_null() const { return at_end() ? 0 : peek(); }
  void advance(std::size_t count = 1) { offset_ += count; }

  // Skips JSON white space; false at the end of the text.
  bool skip_whitespace() {
    while (offset_ < text_.size()) {
      char const c = text_[offset_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return true;
      ++offset_;
    }
    return false;
  }

  // At the first byte of `literal` ("null", "true", "false"): the rest must follow. "expected ident" at the
  // first byte that differs.
  bool read_literal(std::string_view literal);
  // At the opening quote: the string up to its closing quote, escapes decoded; the result must be UTF-8.
  bool read_string(std::string& out);
  // At '-' or a digit: a number by the JSON grammar, classed. An integer part of a float that overflows a
  // double fails "number out of range"; one that underflows reads as zero of its sign.
  bool read_number(JsonNumber& out);

  // Faults. `index` is the offending byte; text().size() for the end of the text.
  bool fail_at(std::size_t index, std::string_view what);
  // At the byte that comes next (the end of the text if none).
  bool fail_next(std::string_view what) { return fail_at(offset_, what); }
  bool fail_at_end(std::string_view what) { return fail_at(text_.size(), what); }
  bool failed() const { return fault_.has_value(); }
  // "<what> at line L column C".
  std::string const& fault() const { return *fault_; }

  // " at line L column C" of the byte at `index` (the end of the text from text.size() on).
  static std::string position_text(std::string_view text, std::size_t index);

 private:
  bool read_escape(std::string& out);
  bool read_hex4(std::uint32_t& out);
  // The first byte of the first invalid UTF-8 sequence in the raw string that starts at `quote`.
  std::size_t first_invalid_byte(std::size_t quote) const;

  std::string_view text_;
  std::size_t offset_ = 0;
  std::optional<std::string> fault_;
};

}  // namespace orv
