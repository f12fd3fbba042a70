/*
 * Pins down the JSON reader, writer and byte-array reader by exact text. Most read tests parse a
 * document and compare either its compact form or the failure message with its line and column, so
 * a change of wording or position shows up as a failure. The write tests start from values built
 * in memory and cover float notation, escaping and layout. The byte-array tests expect the same
 * syntax messages as the general reader, plus type and range faults for elements.
 */
#include "support/json.h"
#include "support/text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orv {
namespace {

using namespace std::string_literals;

struct ReadCase {
  std::string text;
  std::string expected;  // compact form of the document, or the failure text
};

// Folds success and failure into one string, so a single table can hold either. An accepted
// document where a fault was expected then shows up as its compact text.
std::string read_outcome(std::string const& text) {
  auto const parsed = parse_json(text);
  return parsed ? to_compact_json(*parsed) : parsed.error();
}

TEST(JsonRead, AcceptsDocumentsAndWritesThemBackCompactly) {
  // Integers are kept exactly from -2^63 to 2^64-1; one step beyond either end they become doubles
  // and lose digits. `-0` becomes a double as well, since an integer cannot hold the sign. A
  // number too small for a double turns into 0.0, whereas one too large is refused in the failure
  // table. Object keys come back sorted, with the empty key first.
  std::vector<ReadCase> const cases = {
      {"null", "null"},
      {" \t\r\n true \n", "true"},
      {"[1,-2,0,18446744073709551615,-9223372036854775808]", "[1,-2,0,18446744073709551615,-9223372036854775808]"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-0", "-0.0"},
      {"1E2", "100.0"},
      {"1e-400", "0.0"},
      {"0e99999999999999999999", "0.0"},
      {R"({"b":1,"a":[true,false,null,{"c":-1.5}],"":{}})", R"({"":{},"a":[true,false,null,{"c":-1.5}],"b":1})"},
      {R"("\u0000\u001f\b\f\n\r\t\/\\\"")", R"("\u0000\u001f\b\f\n\r\t/\\\"")"},
      {R"("\uD83D\uDE00 \u00e9")", "\"\xF0\x9F\x98\x80 \xC3\xA9\""},
      {"\"\xE4\xB8\xAD\x7F\"", "\"\xE4\xB8\xAD\x7F\""},
  };
  for (auto const& c : cases) EXPECT_EQ(read_outcome(c.text), c.expected) << c.text;
}

TEST(JsonRead, FailureTextsNameWhatAndWhere) {
  std::vector<ReadCase> const cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\n\n  ", "EOF while parsing a value at line 3 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF" "1", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"truE", "expected ident at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"[1]\n\n  x", "trailing characters at line 3 column 3"},
      // numbers
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"- 1", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {".5", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 1"},
      {"-1e400", "number out of range at line 1 column 1"},
      // arrays
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,2,]", "trailing comma at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\n\n[1,\n 2,\n x]", "expected value at line 5 column 2"},
      // objects
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      // strings
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("a\q")", "invalid escape at line 1 column 4"},
      // A short escape closed by its quote: the quote is the offending character.
      {R"("\u12")", "invalid escape at line 1 column 6"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 2"},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
  };
  for (auto const& c : cases) EXPECT_EQ(read_outcome(c.text), c.expected) << c.text;
}

TEST(JsonRead, RefusesDuplicateKeysAtTheEndOfTheRepeatedKey) {
  // The position is the opening quote of the repeated key. In `{"x":1,"x":2}` the first member and
  // its comma fill columns 2 to 7, which puts the second key at column 8.
  std::vector<ReadCase> const cases = {
      {R"({"x":1,"x":2})", "duplicate field `x` at line 1 column 8"},
      {"{\"x\":1,\n  \"x\":2}", "duplicate field `x` at line 2 column 3"},
      {R"({"a":{"b":1,"b":2}})", "duplicate field `b` at line 1 column 13"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(read_outcome(c.text), c.expected) << c.text;
    // The ordered reader must refuse the same texts with the same message, though it stores
    // members differently.
    auto const ordered = parse_ordered_json(c.text);
    ASSERT_FALSE(ordered);
    EXPECT_EQ(ordered.error(), c.expected);
  }

  // A large ordered object, past the size where keys are tracked in a set.
  std::string large = "{";
  // Leaves an open object of 40 members, `k0` to `k39`, with a comma at the end, so that each
  // parse below can append one last member and the closing brace.
  for (int i = 0; i < 40; ++i) large += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  auto const unique = parse_ordered_json(large + "\"k40\":40}");
  ASSERT_TRUE(unique);
  EXPECT_EQ(unique->size(), 41u);
  auto const repeated = parse_ordered_json(large + "\"k3\":0}");
  ASSERT_FALSE(repeated);
  // The text has no line breaks, so the first appended byte, the quote of the repeated key, is at
  // column size + 1.
  EXPECT_EQ(repeated.error(), "duplicate field `k3` at line 1 column " + std::to_string(large.size() + 1));

  JsonReadOptions lenient;
  lenient.allow_duplicate_keys = true;
  auto const last_wins = parse_ordered_json(R"({"x":1,"y":2,"x":3})", lenient);
  ASSERT_TRUE(last_wins);
  // The later value replaces the earlier one, but the member keeps its first place, so `x` still
  // comes before `y`.
  EXPECT_EQ(to_compact_json(*last_wins), R"({"x":3,"y":2})");
}

TEST(JsonRead, DepthLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(nested(127)));
  // The fault is at the bracket that opens level 128, before anything inside it is read.
  EXPECT_EQ(parse_json(nested(128)).error(), "recursion limit exceeded at line 1 column 128");

  std::string objects;
  for (int i = 0; i < 128; ++i) objects += R"({"a":)";
  objects += "1" + std::string(128, '}');
  // Each level adds the five bytes `{"a":`, so the 128th brace is at column 127 * 5 + 1 = 636.
  // Objects count towards the limit just as arrays do.
  EXPECT_EQ(parse_json(objects).error(), "recursion limit exceeded at line 1 column 636");

  JsonReadOptions shallow;
  // The level that reaches the limit is already refused: with 3, two nested arrays pass and the
  // third bracket fails.
  shallow.max_depth = 3;
  EXPECT_TRUE(parse_json("[[1]]", shallow));
  EXPECT_EQ(parse_json("[[[1]]]", shallow).error(), "recursion limit exceeded at line 1 column 3");
}

TEST(JsonRead, OrderedDocumentsKeepMemberOrder) {
  auto const parsed = parse_ordered_json(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(parsed);
  // `y` before `b` shows that nested objects keep their order too.
  EXPECT_EQ(to_compact_json(*parsed), R"({"z":1,"a":{"y":2,"b":3}})");
}

TEST(JsonWrite, FloatsInShortestFormWithDecimalPoint) {
  // Plain notation runs from 0.00001 to below 1e16, and exponents are used outside that range. A
  // whole number gets `.0` in plain notation, so that it reads back as a double, while `1e16`
  // needs none. JSON has no infinity or NaN, so both are written as null.
  std::vector<std::pair<double, std::string>> const cases = {
      {1200.0, "1200.0"},       {0.1, "0.1"},          {-1.5, "-1.5"},
      {1e15, "1000000000000000.0"}, {1e16, "1e16"},    {1.2345e21, "1.2345e21"},
      {0.00001, "0.00001"},     {0.000001, "1e-6"},    {1.5e-7, "1.5e-7"},
      {0.000025, "0.000025"},   {-0.0, "-0.0"},        {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},       {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (auto const& [value, expected] : cases) EXPECT_EQ(to_compact_json(Json(value)), expected) << expected;
}

TEST(JsonWrite, StringsKeepUtf8AndReplaceInvalidBytes) {
  // `\xE2\x82` is the start of a three-byte character and is replaced as one unit, not byte by
  // byte. The literals are split because `b` and `c` are hex digits and would otherwise be taken
  // into the escape before them.
  Json const value = {{"text", "中文 \xC3\xA9 \x01 \x7F"}, {"bad", "a\xFF" "b\xE2\x82" "c"}};
  EXPECT_EQ(to_compact_json(value),
            "{\"bad\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\",\"text\":\"中文 \xC3\xA9 \\u0001 \x7F\"}");
  // Keys go through the same replacement as values.
  Json const key_with_invalid_byte = {{"k\xC0", 1}};
  EXPECT_EQ(to_compact_json(key_with_invalid_byte), "{\"k\xEF\xBF\xBD\":1}");
}

// Plain text is copied in blocks: a character to escape is found at every place of a block and of the tail.
TEST(JsonWrite, EscapesAtEveryPlaceOfALongText) {
  for (char const special : {'"', '\\', '\n', '\x1F', '\0'}) {
    for (std::size_t at = 0; at < 19; ++at) {
      std::string text = "aaaaaaaaaaaa\xC3\xA9" "aaaaa";  // 19 bytes, UTF-8 in the second block
      // At places 12 and 13 this overwrites half of the two-byte character and leaves a stray byte
      // behind. The expected text is therefore built from utf8_lossy, which supplies the U+FFFD
      // the writer should produce.
      text[at] = special;
      std::string expected = "\"";
      for (char const c : utf8_lossy(text)) {
        switch (c) {
          case '"': expected += "\\\""; break;
          case '\\': expected += "\\\\"; break;
          case '\n': expected += "\\n"; break;
          case '\x1F': expected += "\\u001f"; break;
          case '\0': expected += "\\u0000"; break;
          default: expected += c;
        }
      }
      expected += "\"";
      EXPECT_EQ(to_compact_json(Json(text)), expected) << at;
    }
  }
}

TEST(JsonWrite, PrettyFormUsesTwoSpacesAndNoFinalLineEnd) {
  OrderedJson value;
  value["baseUrl"] = "https://example.test";
  value["username"] = nullptr;
  value["points"] = 1200.0;
  // Empty containers stay on one line even inside an indented list, and the integer 1 gets no
  // decimal point, unlike the 1200.0 above.
  value["list"] = OrderedJson::array({1, OrderedJson::object(), OrderedJson::array()});
  EXPECT_EQ(to_pretty_json(value),
            "{\n"
            "  \"baseUrl\": \"https://example.test\",\n"
            "  \"username\": null,\n"
            "  \"points\": 1200.0,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {},\n"
            "    []\n"
            "  ]\n"
            "}");
  EXPECT_EQ(to_pretty_json(Json::object()), "{}");
}

TEST(JsonWrite, UnexpectedValueTexts) {
  // These are the phrases that follow `invalid type:` in reader messages. Scalars show their
  // value, with floats in the writer's notation and strings quoted and escaped; containers show
  // just their kind.
  std::vector<std::pair<Json, std::string>> const cases = {
      {Json(nullptr), "null"},
      {Json(true), "boolean `true`"},
      {Json(5), "integer `5`"},
      {Json(-5), "integer `-5`"},
      {Json(1.5), "floating point `1.5`"},
      {Json(100.0), "floating point `100.0`"},
      {Json("a\"b\\c\nd"), R"(string "a\"b\\c\nd")"},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
  };
  for (auto const& [value, expected] : cases) EXPECT_EQ(json_unexpected_text(value), expected);
}

struct ByteArrayCase {
  std::string text;
  std::vector<std::uint8_t> bytes;
  std::string failure;  // empty when the text is accepted
};

TEST(JsonByteArray, ReadsBytesOrNamesTheFault) {
  // A whole number outside 0 to 255 is an invalid value, while anything that is not an integer is
  // an invalid type. `1e2` counts as floating point although it equals 100, and so does `-0`. Such
  // faults are placed at the first byte of the element: in `[10,20,2550]` that is column 8. A
  // syntax fault is placed at the byte that breaks the grammar, so `[1,2,01]` fails at column 7,
  // on the 1 after the zero.
  std::vector<ByteArrayCase> const cases = {
      {"[]", {}, ""},
      {" [ 1 , 2 ,\n255 ] ", {1, 2, 255}, ""},
      {"[0,0,10,100,255]", {0, 0, 10, 100, 255}, ""},
      {"", {}, "EOF while parsing a value at line 1 column 0"},
      {"[256]", {}, "invalid value: integer `256`, expected u8 at line 1 column 2"},
      {"[99999]", {}, "invalid value: integer `99999`, expected u8 at line 1 column 2"},
      {"[-1]", {}, "invalid value: integer `-1`, expected u8 at line 1 column 2"},
      {"[1.5]", {}, "invalid type: floating point `1.5`, expected u8 at line 1 column 2"},
      {"[1e2]", {}, "invalid type: floating point `100.0`, expected u8 at line 1 column 2"},
      {"[-0]", {}, "invalid type: floating point `-0.0`, expected u8 at line 1 column 2"},
      {"[01]", {}, "invalid number at line 1 column 3"},
      {"[1.]", {}, "invalid number at line 1 column 4"},
      {"[1,]", {}, "trailing comma at line 1 column 4"},
      {"[1,,2]", {}, "expected value at line 1 column 4"},
      {"[1 2]", {}, "expected `,` or `]` at line 1 column 4"},
      {"[1", {}, "EOF while parsing a list at line 1 column 2"},
      {"[1]x", {}, "trailing characters at line 1 column 4"},
      {"[\"a\"]", {}, "invalid type: string \"a\", expected u8 at line 1 column 2"},
      {"[null]", {}, "invalid type: null, expected u8 at line 1 column 2"},
      {"[[1]]", {}, "invalid type: sequence, expected u8 at line 1 column 2"},
      {"\"abc\"", {}, "invalid type: string \"abc\", expected a sequence at line 1 column 1"},
      {"{}", {}, "invalid type: map, expected a sequence at line 1 column 1"},
      {"12", {}, "invalid type: integer `12`, expected a sequence at line 1 column 1"},
      {"x", {}, "expected value at line 1 column 1"},
      // Faults after a run of plainly written elements are named where the first element names them.
      {"[1,22,255,0]", {1, 22, 255, 0}, ""},
      {"[1,2, 3,\t4]", {1, 2, 3, 4}, ""},
      {"[1,2,256]", {}, "invalid value: integer `256`, expected u8 at line 1 column 6"},
      {"[10,20,2550]", {}, "invalid value: integer `2550`, expected u8 at line 1 column 8"},
      {"[1,2,01]", {}, "invalid number at line 1 column 7"},
      {"[1,2,0.5]", {}, "invalid type: floating point `0.5`, expected u8 at line 1 column 6"},
      {"[1,2,3e0]", {}, "invalid type: floating point `3.0`, expected u8 at line 1 column 6"},
      {"[1,2,-3]", {}, "invalid value: integer `-3`, expected u8 at line 1 column 6"},
      {"[1,2,]", {}, "trailing comma at line 1 column 6"},
      {"[1,2,,3]", {}, "expected value at line 1 column 6"},
      {"[1,2\n,x]", {}, "expected value at line 2 column 2"},
      {"[1,2,3", {}, "EOF while parsing a list at line 1 column 6"},
      {"[1,2,3,", {}, "EOF while parsing a value at line 1 column 7"},
      {"[1,2:3]", {}, "expected `,` or `]` at line 1 column 5"},
  };
  for (auto const& c : cases) {
    auto const bytes = parse_json_byte_array(c.text);
    if (c.failure.empty()) {
      // Stops here on a failed parse, since the next line dereferences the result.
      ASSERT_TRUE(bytes) << c.text << ": " << bytes.error();
      EXPECT_EQ(*bytes, c.bytes) << c.text;
    } else {
      ASSERT_FALSE(bytes) << c.text;
      EXPECT_EQ(bytes.error(), c.failure) << c.text;
    }
  }
}

TEST(JsonByteArray, LargeArrayRoundTrips) {
  std::vector<std::uint8_t> expected(1 << 20);
  std::string text = "[";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // 7919 is odd, so the products run through all 256 byte values before repeating, which mixes
    // elements of one, two and three digits.
    expected[i] = static_cast<std::uint8_t>((i * 7919) % 256);
    // A line break after the comma at each thousandth element interrupts the long runs of plainly
    // written numbers.
    if (i != 0) text += i % 1000 == 0 ? ",\n" : ",";
    text += std::to_string(expected[i]);
  }
  text += "]";
  auto const bytes = parse_json_byte_array(text);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, expected);
}

}  // namespace
}  // namespace orv
