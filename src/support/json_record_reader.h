#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json_lexer.h"

namespace orv {

// A pull reader over one JSON text for records that are read field by field (provider settings, the vault's
// record), on the lexer of the strict reader: "<what> at line L column C" at the first byte of what is wrong,
// e.g. "missing field `baseUrl` at line 3 column 1" (the closing brace) or
// "invalid type: string \"x\", expected f64 at line 1 column 11" for {"points":"x"} (the opening quote).
//
// Every method that fails stores its fault and answers false/nothing; the first fault is kept.
class JsonRecordReader {
 public:
  explicit JsonRecordReader(std::string_view text) : lexer_(text) {}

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

  // Faults placed by the lexer's rule (json_lexer.h): at the last byte consumed (the bracket that closed a
  // record too early), at the first byte of the value that comes next, or at the last key's opening quote.
  void fail_here(std::string_view what);
  void fail_next(std::string_view what);
  void fail_at_key(std::string_view what) { lexer_.fail_at(key_start_, what); }

  bool failed() const { return lexer_.failed(); }
  std::string const& fault() const { return lexer_.fault(); }

 private:
  // Parses the scalar or opens the container that comes next and describes it for an "invalid type" fault.
  std::optional<std::string> describe_next_value();
  bool skip_value_at_depth(std::size_t depth);

  JsonLexer lexer_;
  std::size_t key_start_ = 0;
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
