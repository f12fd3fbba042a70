/*
 * Pins how a streamed response body becomes events: the splitter cuts chunks into lines,
 * sse_data_text takes the payload out of a data line, and the event parser reads a payload as
 * JSON. The splitter carries state from one feed to the next, such as the text of an unfinished
 * line, so the chunks must go in body order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/stream_lines.h"

namespace orv {
namespace {

TEST(StreamLineSplitter, LinesAcrossChunks) {
  StreamLineSplitter splitter;
  std::vector<std::string> lines;
  auto keep = [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  splitter.feed("a\r\nb", keep);
  splitter.feed("c\r", keep);
  // The first LF completes the CR LF begun by the previous chunk, so it adds no line. The two CRs
  // after it each end an empty line.
  splitter.feed("\n\r\rd\n\nlast\r", keep);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "bc", "", "", "d", "", "last"}));
  EXPECT_EQ(splitter.take_unterminated(), std::nullopt);
  splitter.feed("tail", keep);
  EXPECT_EQ(splitter.take_unterminated(), "tail");

  EXPECT_FALSE(splitter.feed("x\ny\n", [&](std::string_view) { return false; }));
}

// CR LF, LF and a lone CR each end one line, wherever the body is cut (a cut between CR and LF included).
TEST(StreamLineSplitter, EveryLineEndAtEveryCut) {
  std::string_view const body = "a\rb\r\nc\n\r\nd\r\r\ne\n\n\rf";
  std::vector<std::string> const expected = {"a", "b", "c", "", "d", "", "e", "", ""};
  // The cuts take every position of the 18-byte body, both ends included, so pieces may be empty.
  // Cuts 2 and 4, for example, give "a\r", "b\r" and a last piece that starts with the LF.
  for (std::size_t first = 0; first <= body.size(); ++first) {
    for (std::size_t second = first; second <= body.size(); ++second) {
      StreamLineSplitter splitter;
      std::vector<std::string> lines;
      auto keep = [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
      };
      splitter.feed(body.substr(0, first), keep);
      splitter.feed(body.substr(first, second - first), keep);
      splitter.feed(body.substr(second), keep);
      ASSERT_EQ(lines, expected) << first << " " << second;
      ASSERT_EQ(splitter.take_unterminated(), "f") << first << " " << second;
    }
  }
}

TEST(StreamLineSplitter, DataText) {
  EXPECT_EQ(sse_data_text("data: {\"a\":1} \u3000"), "{\"a\":1}");
  EXPECT_EQ(sse_data_text("data:x"), "x");
  // An empty payload is still a data line, so it gives an empty string and not nullopt.
  EXPECT_EQ(sse_data_text("data:"), "");
  EXPECT_EQ(sse_data_text("Data: x"), std::nullopt);
  EXPECT_EQ(sse_data_text("data"), std::nullopt);
  EXPECT_EQ(sse_data_text("event: data: x"), std::nullopt);
}

TEST(StreamEventParser, KeepsTheNamedMembersAsTheProgramsReaderWould) {
  static constexpr std::string_view kMembers[] = {"type", "usage", "n"};
  StreamEventParser parser(kMembers);
  struct Case {
    std::string_view text;
    std::optional<std::string_view> event;  // compact JSON, or nothing when the text is not JSON
  };
  std::string const deep_ok = std::string(128, '[') + std::string(128, ']');
  // The object adds one level around the 128 arrays, which makes 129 and passes the limit.
  std::string const too_deep = "{\"usage\":" + std::string(128, '[') + std::string(128, ']') + "}";
  for (auto const& c : std::vector<Case>{
           {R"({"type":"t","skipped":{"x":[1,2]},"usage":{"a":1,"b":-2,"c":1.5,"d":true,"e":null,"f":"中"}})",
            R"({"type":"t","usage":{"a":1,"b":-2,"c":1.5,"d":true,"e":null,"f":"中"}})"},
           {R"({"type":"first","type":"last"})", R"({"type":"last"})"},
           {R"({"n":99999999999999999999999})", R"({"n":1e23})"},
           {R"({"n":18446744073709551615})", R"({"n":18446744073709551615})"},
           {R"({"n":1,"skipped":})", std::nullopt},
           {R"({"n":"\ud800"})", std::nullopt},
           {R"({"n":1} trailing)", std::nullopt},
           {"[DONE]", std::nullopt},
           {R"("just text")", R"("just text")"},
           {deep_ok, std::nullopt},
           {too_deep, std::nullopt},
       }) {
    auto event = parser.parse(c.text);
    if (c.event) {
      ASSERT_TRUE(event.has_value()) << c.text;
      EXPECT_EQ(to_compact_json(*event), *c.event) << c.text;
      // Only 2^64-1 must come back as an unsigned integer; the 23-digit number no longer fits one
      // and is kept as a floating point value.
      EXPECT_EQ(event->is_object() && event->contains("n") && (*event)["n"].is_number_unsigned(),
                c.text.starts_with(R"({"n":1844)"))
          << c.text;
    } else if (c.text != deep_ok) {
      // deep_ok has no expected text in the table although it parses, so it is left out here and
      // checked after the loop.
      EXPECT_FALSE(event.has_value()) << c.text;
    }
  }
  // 128 levels are within the limit.
  EXPECT_TRUE(parser.parse(deep_ok).has_value());
}

}  // namespace
}  // namespace orv
