#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/json.h"
#include "support/json_lexer.h"
#include "support/json_record_reader.h"

namespace orv {
namespace {

// Both strict readers lex through JsonLexer, so a text that one refuses the other refuses with the same text
// at the same place: the first byte of what is wrong, or the last byte of a text that ends too soon. Each
// case is a document {"v": <value>}; the record reader reads the value as the case says.
enum class Read { String, Number, Skip, Object };

struct FaultCase {
  std::string text;
  Read read;
  std::string expected;
};

std::string general_fault(std::string const& text) {
  auto parsed = parse_json(text);
  return parsed ? "accepted" : parsed.error();
}

std::string record_fault(std::string const& text, Read read) {
  JsonRecordReader reader(text);
  bool ok = true;
  if (reader.begin_object() && reader.next_key(true)) {
    switch (read) {
      case Read::String: (void)reader.read_string("a string"); break;
      case Read::Number: (void)reader.read_optional_number("f64", ok); break;
      case Read::Skip: (void)reader.skip_value(); break;
      case Read::Object: break;
    }
    if (!reader.failed() && !reader.next_key(false)) {
      (void)reader.finish();
    }
  }
  return reader.failed() ? reader.fault() : "accepted";
}

TEST(JsonFaultPositions, OneRuleInBothStrictReaders) {
  std::vector<FaultCase> const cases = {
      // Empty and truncated texts: the last byte.
      {"", Read::Object, "EOF while parsing a value at line 1 column 0"},
      {"\n", Read::Object, "EOF while parsing a value at line 2 column 0"},
      {R"({"v": "ab)", Read::String, "EOF while parsing a string at line 1 column 9"},
      {R"({"v": [)", Read::Skip, "EOF while parsing a list at line 1 column 7"},
      {R"({"v": 1.)", Read::Number, "EOF while parsing a value at line 1 column 8"},
      // Strings: the offending character, or the first byte of a surrogate escape without its pair.
      {"{\"v\":\n  \"a\x01\"}", Read::String, "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 5"},
      {R"({"v": "a\q"})", Read::String, "invalid escape at line 1 column 10"},
      {R"({"v": "\u12"})", Read::String, "invalid escape at line 1 column 12"},
      {R"({"v": "\u12G4"})", Read::String, "invalid escape at line 1 column 12"},
      {R"({"v": "\ud800x"})", Read::String, "unexpected end of hex escape at line 1 column 14"},
      {R"({"v": "\udc00"})", Read::String, "lone leading surrogate in hex escape at line 1 column 8"},
      {R"({"v": "\ud800\u0041"})", Read::String, "lone leading surrogate in hex escape at line 1 column 14"},
      {"{\"v\": \"ok\xC3(\"}", Read::String, "invalid unicode code point at line 1 column 10"},
      {"{\"v\": \"\\n\xF0\x9F\x98\"}", Read::String, "invalid unicode code point at line 1 column 10"},
      // Numbers: the byte that breaks the grammar, or the first byte of one out of range.
      {R"({"v": -})", Read::Number, "invalid number at line 1 column 8"},
      {R"({"v": 01})", Read::Number, "invalid number at line 1 column 8"},
      {R"({"v": 1.})", Read::Number, "invalid number at line 1 column 9"},
      {R"({"v": 1e})", Read::Number, "invalid number at line 1 column 9"},
      {R"({"v": 1e+x})", Read::Number, "invalid number at line 1 column 10"},
      {R"({"v": -1e400})", Read::Number, "number out of range at line 1 column 7"},
      {"{\"v\":\n1.5 2}", Read::Number, "expected `,` or `}` at line 2 column 5"},
      // Structure and literals: the unexpected character.
      {R"({"v": nul})", Read::Skip, "expected ident at line 1 column 10"},
      {R"({"v": x})", Read::Skip, "expected value at line 1 column 7"},
      {R"({"v": [1,]})", Read::Skip, "trailing comma at line 1 column 10"},
      {R"({"v": [1 2]})", Read::Skip, "expected `,` or `]` at line 1 column 10"},
      {R"({"v": {"a" 1}})", Read::Skip, "expected `:` at line 1 column 12"},
      {R"({"v": {1:2}})", Read::Skip, "key must be a string at line 1 column 8"},
      {R"({"v": "ok"} x)", Read::String, "trailing characters at line 1 column 13"},
      {R"({"v": 1,})", Read::Number, "trailing comma at line 1 column 9"},
      {R"(["v"])", Read::Object, "expected `{` at line 1 column 1"},
      {R"({"v": )" + std::string(127, '['), Read::Skip, "recursion limit exceeded at line 1 column 133"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    // `{` instead of an array is the record reader's own word; the general reader reads any value.
    if (c.read != Read::Object || !c.text.starts_with("[")) {
      EXPECT_EQ(general_fault(c.text), c.expected);
    }
    EXPECT_EQ(record_fault(c.text, c.read), c.expected);
  }
}

// A value that is well formed but not what the reader needs is placed at its first byte, in the record
// reader and in the byte reader of the general one.
TEST(JsonFaultPositions, WrongValuesAtTheirFirstByte) {
  auto record = [](std::string const& text) {
    JsonRecordReader reader(text);
    bool ok = false;
    if (reader.begin_object() && reader.next_key(true)) (void)reader.read_optional_number("f64", ok);
    return reader.failed() ? reader.fault() : "accepted";
  };
  EXPECT_EQ(record(R"({"points": "x"})"), "invalid type: string \"x\", expected f64 at line 1 column 12");
  EXPECT_EQ(record("{\"points\":\n  [1]}"), "invalid type: sequence, expected f64 at line 2 column 3");
  EXPECT_EQ(record(R"({"points": true})"), "invalid type: boolean `true`, expected f64 at line 1 column 12");

  EXPECT_EQ(parse_json_byte_array("[1, 256]").error(), "invalid value: integer `256`, expected u8 at line 1 column 5");
  EXPECT_EQ(parse_json_byte_array("[-1]").error(), "invalid value: integer `-1`, expected u8 at line 1 column 2");
  EXPECT_EQ(parse_json_byte_array("[1.5]").error(), "invalid type: floating point `1.5`, expected u8 at line 1 column 2");
  EXPECT_EQ(parse_json_byte_array(R"( "abc")").error(), "invalid type: string \"abc\", expected a sequence at line 1 column 2");

  EXPECT_EQ(parse_json(R"({"a": 1, "a": 2})").error(), "duplicate field `a` at line 1 column 10");
}

}  // namespace
}  // namespace orv
