#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

// A pull reader over one JSON text for records that are read field by field (provider settings, the vault's
// record). It reports a fault the way these records have always been reported: "<what> at line L column C",
// with a one-based line and the column counted in bytes, e.g. "missing field `baseUrl` at line 3 column 1"
// or "invalid type: string \"x\", expected f64 at line 1 column 14".
//
// Every method that fails stores its fault and answers false/nothing; the first fault is kept.
class JsonRecordReader {
 public:
  explicit JsonRecordReader(std::string_view text) : text_(text) {}

  // A scalar as the reader describes it in an "invalid type" fault, and its kind.
  enum class Kind { Null, Boolean, Number, String, Object, Array };

  void skip_whitespace();
  // The next byte after white space, without consuming it; nothing at the end of the text.
  std::optional<char> peek_value_start();

  // Consumes '{' or '['.
  bool begin_object();
  bool begin_array();
  // Inside an object: the next key, or nothing at its end ('}' consumed; `failed()` tells the two apart).
  std::optional<std::string> next_key(bool first);
  // Inside an array: true when another element follows, false at its end (']' consumed).
  bool next_element(bool first);

  // Values. `expected` names what the record needs ("a string", "f64") for the "invalid type" fault.
  // The optional forms answer nothing for null.
  std::optional<std::string> read_string(std::string_view expected);
  // Present text, or absent for null; `ok` false on a fault.
  std::optional<std::string> read_optional_string(std::string_view expected, bool& ok);
  std::optional<double> read_optional_number(std::string_view expected, bool& ok);
  // Consumes any value (unknown keys), up to the nesting limit.
  bool skip_value();
  // Fails with "invalid type: <what was found>, expected <expected>" for whatever value comes next.
  void fail_invalid_type(std::string_view expected);

  // After the top-level value: only white space may follow.
  bool finish();

  // Faults positioned where the reader stands (after the last consumed byte), or right after the last key.
  void fail_here(std::string_view what);
  void fail_after_key(std::string_view what) { fail_at(key_end_, what); }

  bool failed() const { return fault_.has_value(); }
  std::string const& fault() const { return *fault_; }

 private:
  std::string position_text(std::size_t consumed) const;
  void fail_at(std::size_t consumed, std::string_view what);
  void fail_peeked(std::string_view what) { fail_at(offset_ + 1, what); }
  void fail_eof(std::string_view what) { fail_at(text_.size(), what); }

  bool parse_string_body(std::string& out);
  bool parse_hex4(std::uint32_t& out);
  // A number's text, checked against the JSON grammar; on success its span and whether it is an integer.
  bool scan_number(std::string_view& token, bool& integral);
  bool expect_literal(std::string_view literal);
  // Parses the scalar or opens the container that comes next and describes it for an "invalid type" fault.
  std::optional<std::string> describe_next_value();
  bool skip_value_at_depth(std::size_t depth);

  std::string_view text_;
  std::size_t offset_ = 0;
  std::size_t key_end_ = 0;
  std::optional<std::string> fault_;
};

// JSON text of a string: quotation mark, backslash and control characters escaped, everything else as is.
std::string json_string_literal(std::string_view text);

// A finite double in the shortest decimal form that reads back to the same value, whole values with ".0"
// (1200 -> "1200.0", 2.5 -> "2.5"); exponent form, with its sign, from 1e16 up and below 1e-5 (1e+16,
// 1.5e-7). Not for NaN or infinities.
std::string json_double_text(double value);

// strtod in the "C" locale, whatever locale the toolkit installed: text that the caller has already checked
// against a float grammar; overflow gives an infinity.
double parse_decimal_double(std::string_view text);

}  // namespace orv
