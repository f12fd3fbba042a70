#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/json.h"
#include "support/json_record_reader.h"

namespace orv {
namespace {

// Both strict readers tell a fault by its text and its place, "... at line L column C", and a text that one
// refuses at a place the other must refuse at the same place. Each case is a document {"v": <value>} whose
// value is a string or a number.
struct FaultCase {
  std::string text;
  std::string expected;        // both readers
  // The record reader where it still differs (empty: same as `expected`): it reads a \u escape digit by
  // digit and stops a number before a second leading zero, where the general reader reads the four digits
  // first and refuses the number itself.
  std::string record_expected;
};

std::string general_fault(std::string const& text) {
  auto parsed = parse_json(text);
  return parsed ? "accepted" : parsed.error();
}

std::string record_fault(std::string const& text, bool number) {
  JsonRecordReader reader(text);
  bool ok = true;
  if (reader.begin_object() && reader.next_key(true)) {
    if (number) {
      (void)reader.read_optional_number("f64", ok);
    } else {
      (void)reader.read_string("a string");
    }
    if (!reader.failed() && !reader.next_key(false)) {
      (void)reader.finish();
    }
  }
  return reader.failed() ? reader.fault() : "accepted";
}

TEST(JsonFaultPositions, SharedByBothStrictReaders) {
  std::vector<FaultCase> const cases = {
      {R"({"v": "ab)", "EOF while parsing a string at line 1 column 9", ""},
      {"{\"v\":\n  \"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 5", ""},
      {R"({"v": "a\q"})", "invalid escape at line 1 column 10", ""},
      {R"({"v": "\udc00"})", "lone leading surrogate in hex escape at line 1 column 13", ""},
      {R"({"v": "\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 19", ""},
      {"{\"v\": \"\xC3(\"}", "invalid unicode code point at line 1 column 10", ""},
      {R"({"v": "\u12"})", "invalid escape at line 1 column 13", "invalid escape at line 1 column 12"},
      {R"({"v": "\u12G4"})", "invalid escape at line 1 column 13", "invalid escape at line 1 column 12"},
      {R"({"v": "\ud800x"})", "unexpected end of hex escape at line 1 column 14", "unexpected end of hex escape at line 1 column 13"},
      {R"({"v": "ok"} x)", "trailing characters at line 1 column 13", ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(general_fault(c.text), c.expected);
    EXPECT_EQ(record_fault(c.text, false), c.record_expected.empty() ? c.expected : c.record_expected);
  }
}

TEST(JsonFaultPositions, NumbersAtTheSamePlaceInBothReaders) {
  std::vector<FaultCase> const cases = {
      {R"({"v": -})", "invalid number at line 1 column 8", ""},
      {R"({"v": 01})", "invalid number at line 1 column 8", "expected `,` or `}` at line 1 column 8"},
      {R"({"v": 1.})", "invalid number at line 1 column 9", ""},
      {R"({"v": 1e})", "invalid number at line 1 column 9", ""},
      {"{\"v\":\n1.5 2}", "expected `,` or `}` at line 2 column 5", ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(general_fault(c.text), c.expected);
    EXPECT_EQ(record_fault(c.text, true), c.record_expected.empty() ? c.expected : c.record_expected);
  }
}

}  // namespace
}  // namespace orv
