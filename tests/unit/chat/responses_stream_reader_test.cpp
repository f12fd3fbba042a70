/*
 * Checks how a reply in the Responses format becomes chat events, as an event stream, as one whole
 * body, and in the choice between the two. ResponsesStreamReader takes pieces through feed(),
 * which answers false once the reply is over, and is closed by finish() or fail_read().
 * read_responses_body handles a reply that arrives whole. Events land in a RecordingChatSink and
 * are compared as a complete list, so each test also proves that nothing else was sent. A reply
 * ends with one completion or one error, or silently after a cancel.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/chat_stream_response.h"
#include "tests/unit/chat/recorded_streams.h"
#include "tests/unit/chat/recording_chat_sink.h"

namespace orv {
namespace {

ChatReplyContext responses_context(std::uint32_t attempt = 1, bool web_search = false) {
  return reader_context(attempt, web_search);
}

// Ends with a single line feed and no blank line, so joined deltas reach the reader only if it
// acts on each data line by itself. Without a sequence the member is missing altogether, which is
// different from a null.
std::string delta_line(std::string_view delta, std::optional<int> sequence = std::nullopt) {
  Json event = {{"type", "response.output_text.delta"}, {"delta", delta}};
  if (sequence) {
    event["sequence_number"] = *sequence;
  }
  return "data: " + to_compact_json(event) + "\n";
}

// Feeds the stream in pieces of `chunk` bytes (0: all at once), then ends it.
std::vector<std::string> read_responses_stream(std::string_view stream, ChatReplyContext ctx = responses_context(), std::size_t chunk = 0) {
  return read_with<ResponsesStreamReader>(stream, std::move(ctx), chunk);
}

// Holds three URL citations for two addresses and one file citation, to exercise removal of
// duplicates, the filter on type, title trimming and a missing title.
constexpr std::string_view kCompletedWithSources =
    R"(data: {"type":"response.completed","response":{"usage":{"total_tokens":9},"output":[{"content":[)"
    R"({"annotations":[{"type":"url_citation","url":"https://a.example","title":"  甲 "},)"
    R"({"type":"url_citation","url":"https://a.example","title":"again"},{"type":"file_citation","url":"https://f"},)"
    R"({"type":"url_citation","url":"https://b.example"}]}]}]}})"
    "\n";

TEST(ResponsesStreamReader, DeltasCarryUtf16OffsetsAcrossChunks) {
  // Mixes CR LF and LF line ends in one stream. The comment, "event:" and "id:" lines produce
  // nothing, as the type is taken from the JSON.
  std::string stream = ": keep-alive\r\nevent: response.output_text.delta\r\n" + delta_line("你好") + "\r\n" +
                       delta_line("😀") + "id: 7\n" + std::string(kCompletedWithSources) + "data: [DONE]\n";
  // The source list is sent as one more delta before the completion, at offset 2 + 2 = 4 in UTF-16
  // units. The first title for an address wins, trimmed to "甲", so "again" is lost. The file
  // citation is skipped, and the address without a title serves as its own label.
  std::vector<std::string> expected = {
      delta_payload("你好", 0),
      delta_payload("😀", 2),
      delta_payload("\n\n来源：\n- [甲](https://a.example)\n- [https://b.example](https://b.example)", 4),
      complete_payload(Json{{"total_tokens", 9}}),
  };
  // The Chinese characters take 3 bytes and the emoji 4, so these sizes cut inside characters as
  // well as inside lines.
  for (std::size_t chunk : {0, 1, 3, 17}) {
    EXPECT_EQ(read_responses_stream(stream, responses_context(), chunk), expected) << "chunk " << chunk;
  }
}

// A gateway's stream read the same with each of the three line ends, cut anywhere (between a CR and its LF
// too): with a lone CR every line used to run into the next until the body ended.
TEST(ResponsesStreamReader, RecordedStreamWithEachLineEndAndAwkwardCuts) {
  // The recording repeats the full text in its "done" event and again in the completion. Neither
  // may be sent after the deltas.
  std::vector<std::string> const expected = {delta_payload("你好", 0), delta_payload("，世界😀", 2),
                                             complete_payload(Json{{"input_tokens", 11}, {"output_tokens", 6},
                                                                   {"total_tokens", 17}})};
  for (std::string_view line_end : {"\n", "\r\n", "\r"}) {
    auto const stream = testing::with_line_ends(testing::kRecordedResponsesStream, line_end);
    for (std::size_t chunk : {0, 1, 2, 7, 64}) {
      EXPECT_EQ(read_responses_stream(stream, responses_context(), chunk), expected)
          << "line end " << line_end.size() << ", chunk " << chunk;
    }
  }
}

TEST(ResponsesStreamReader, DuplicateSequenceNumbersAreDropped) {
  // Only a repeated whole number from zero up marks a duplicate: the second 1 is dropped, while
  // both -1 events and the 2.5 are kept. The completion reuses number 1, so it is dropped too, and
  // the stream then counts as ended early.
  std::string stream = delta_line("a", 1) + delta_line("a", 1) + delta_line("b", 2) + delta_line("c", -1) +
                       delta_line("c", -1) + R"(data: {"type":"response.output_text.delta","delta":"d","sequence_number":2.5})" +
                       "\n" + R"(data: {"type":"response.completed","sequence_number":1})" + "\n";
  EXPECT_EQ(read_responses_stream(stream), (std::vector<std::string>{
                                     delta_payload("a", 0),
                                     delta_payload("b", 1),
                                     delta_payload("c", 2),
                                     delta_payload("c", 3),
                                     delta_payload("d", 4),
                                     error_payload("模型响应提前结束，请重试"),
                                 }));
}

TEST(ResponsesStreamReader, DoneDoesNotEndTheStream) {
  // A data line that is not valid JSON, and an object without a type, are skipped without ending
  // the reply. The last line has no line feed, so it is handled only when finish() is called.
  std::string stream = "data: [DONE]\n" + delta_line("还在") + "data: {not json\ndata: {\"delta\":\"x\"}\n" +
                       R"(data: {"type":"response.completed"})";  // last line without a line feed
  EXPECT_EQ(read_responses_stream(stream), (std::vector<std::string>{delta_payload("还在", 0), complete_payload(nullptr)}));
}

TEST(ResponsesStreamReader, CompletedFallsBackToTheWholeReply) {
  // With no delta streamed, the completion's own text is sent as one delta at offset 0, so the
  // reader still gets an answer.
  EXPECT_EQ(read_responses_stream(R"(data: {"type":"response.completed","response":{"output_text":"全部😀"}})"
                        "\n"),
            (std::vector<std::string>{delta_payload("全部😀", 0), complete_payload(nullptr)}));
  // Without output_text the parts are joined by a line feed, giving "a\nb".
  EXPECT_EQ(read_responses_stream(R"(data: {"type":"response.completed","response":{"output":[{"content":[{"text":"a"},{"text":"b"}]}]}})"
                        "\n"),
            (std::vector<std::string>{delta_payload("a\nb", 0), complete_payload(nullptr)}));
  // Text already streamed is not sent again.
  EXPECT_EQ(read_responses_stream(delta_line("a") + R"(data: {"type":"response.completed","response":{"output_text":"a"}})" + "\n"),
            (std::vector<std::string>{delta_payload("a", 0), complete_payload(nullptr)}));
  // An empty output_text does not fall back to the output parts.
  EXPECT_EQ(read_responses_stream(R"(data: {"type":"response.completed","response":{"output_text":"","output":[{"content":[{"text":"a"}]}]}})"
                        "\n"),
            (std::vector<std::string>{error_payload("模型没有返回文本内容")}));
}

TEST(ResponsesStreamReader, NothingAfterTheCompletion) {
  RecordingChatSink sink;
  ResponsesStreamReader reader(sink, responses_context());
  EXPECT_TRUE(reader.feed(delta_line("a")));
  // The rest of the same piece is dropped as well: neither the late delta nor the late error may
  // follow the completion.
  EXPECT_FALSE(reader.feed(R"(data: {"type":"response.completed"})"
                           "\n" +
                           delta_line("late") + R"(data: {"type":"error","error":{"message":"late"}})" + "\n"));
  EXPECT_FALSE(reader.feed(R"(data: {"type":"response.completed"})"
                           "\n"));
  // Ending the stream after a completion must not add the early-end error.
  reader.finish();
  EXPECT_EQ(sink.compact(), (std::vector<std::string>{delta_payload("a", 0), complete_payload(nullptr)}));
}

TEST(ResponsesStreamReader, ProviderErrorWording) {
  struct Case {
    std::string line;
    bool web_search;
    std::string error;
  };
  // Messages are trimmed, and each CR or LF inside becomes one space, so "\r\n" leaves two. The
  // search prefix needs both web search switched on and a message that mentions search, in any
  // letter case; "quota" stays plain. A blank, missing or non-string message gives the general
  // text.
  for (auto const& c : std::vector<Case>{
           {R"({"type":"response.failed","response":{"error":{"message":"  bad\nthing\r\n "}}})", false, "bad thing"},
           {R"({"type":"error","error":{"message":"The WEB_SEARCH tool failed\r\nx"}})", true,
            "联网搜索不可用：The WEB_SEARCH tool failed  x"},
           {R"({"type":"error","error":{"message":"The WEB_SEARCH tool failed"}})", false, "The WEB_SEARCH tool failed"},
           {R"({"type":"error","error":{"message":"搜索工具超时"}})", true, "联网搜索不可用：搜索工具超时"},
           {R"({"type":"error","error":{"message":"quota"}})", true, "quota"},
           {R"({"type":"error","error":{"message":"   "}})", false, "模型接口返回错误"},
           {R"({"type":"error"})", false, "模型接口返回错误"},
           // The first place exists, so the second is not consulted.
           {R"({"type":"response.failed","response":{"error":{"message":42}},"error":{"message":"x"}})", false,
            "模型接口返回错误"},
       }) {
    // The text before the error is kept, and the delta after it must not appear.
    EXPECT_EQ(read_responses_stream(delta_line("部分") + "data: " + c.line + "\n" + delta_line("after"), responses_context(1, c.web_search)),
              (std::vector<std::string>{delta_payload("部分", 0), error_payload(c.error)}))
        << c.line;
  }
}

TEST(ResponsesStreamReader, StreamEndingEarlyOrBreaking) {
  EXPECT_EQ(read_responses_stream(delta_line("a")), (std::vector<std::string>{delta_payload("a", 0), error_payload("模型响应提前结束，请重试")}));
  // An empty stream is an error too, not an empty reply. The wording has no retry count, unlike
  // the early-end error of the Messages reader.
  EXPECT_EQ(read_responses_stream(""), (std::vector<std::string>{error_payload("模型响应提前结束，请重试")}));
  // The byte 0xFF never occurs in UTF-8, so the read breaks at that line and "b" is not reached.
  EXPECT_EQ(read_responses_stream(delta_line("a") + "data: \xff\n" + delta_line("b")),
            (std::vector<std::string>{delta_payload("a", 0), error_payload("模型响应读取中断：stream did not contain valid UTF-8")}));

  RecordingChatSink sink;
  ResponsesStreamReader reader(sink, responses_context());
  // Leaves half a line waiting. The failed read discards it, and the finish() that follows must
  // not report a second error.
  reader.feed(delta_line("a") + "data: {\"type\":");
  reader.fail_read("connection reset");
  reader.finish();
  EXPECT_EQ(sink.compact(), (std::vector<std::string>{delta_payload("a", 0), error_payload("模型响应读取中断：connection reset")}));
}

TEST(ResponsesStreamReader, NothingAfterACancel) {
  auto ctx = responses_context();
  RecordingChatSink sink;
  ResponsesStreamReader reader(sink, ctx);
  // The unfinished line makes the cancel arrive while data is still held. The next feed() must
  // notice the flag before it handles "b".
  reader.feed(delta_line("a") + "data: [DONE");
  ctx.cancel->store(true);
  EXPECT_FALSE(reader.feed("]\n" + delta_line("b")));
  // A connection that closes after a cancel is expected, so neither call may produce an error
  // event.
  reader.fail_read("closed");
  reader.finish();
  EXPECT_EQ(sink.compact(), (std::vector<std::string>{delta_payload("a", 0)}));

  RecordingChatSink untouched;
  ResponsesStreamReader cancelled_at_entry(untouched, ctx);
  EXPECT_FALSE(cancelled_at_entry.feed(delta_line("a")));
  cancelled_at_entry.finish();
  // The cancel flag silences whole bodies as well, both a usable answer and an HTTP error.
  read_responses_body(untouched, ctx, 200, std::string(R"({"output_text":"a"})"));
  read_responses_body(untouched, ctx, 400, std::string("{}"));
  EXPECT_TRUE(untouched.payloads.empty());
}

TEST(ResponsesBody, Outcomes) {
  struct Case {
    std::string name;
    int status;
    // A Result, so that a body that could not be read can be a case as well.
    Result<std::string> body;
    std::uint32_t attempt;
    std::vector<std::string> events;
  };
  // For 429 and 503 the body is ignored, even when reading it failed, and the retry count is the
  // attempt minus one: attempt 5 gives 4. Other error statuses show the provider's message, or the
  // general text when "error" is not an object with one. 529 has no standard phrase and gets a
  // placeholder. 201 is read like 200.
  std::vector<Case> cases = {
      {"503 on the last attempt", 503, std::string("<html>"), 5,
       {error_payload("模型服务暂时不可用，已自动重试 4 次，请稍后再试（HTTP 503 Service Unavailable）")}},
      {"429 on the first attempt", 429, fail("unread"), 1,
       {error_payload("模型服务暂时不可用，已自动重试 0 次，请稍后再试（HTTP 429 Too Many Requests）")}},
      {"400 with a padded message", 400, std::string(R"({"error":{"message":"  bad model \n"}})"), 1,
       {error_payload("bad model（HTTP 400 Bad Request）")}},
      {"400 without a message", 400, std::string(R"({"error":"x"})"), 1,
       {error_payload("模型接口返回错误（HTTP 400 Bad Request）")}},
      {"529 without a standard phrase", 529, std::string(R"({"error":{"message":"overloaded"}})"), 1,
       {error_payload("overloaded（HTTP 529 <unknown status code>）")}},
      {"unreadable body", 200, fail("body read timed out"), 1, {error_payload("对话响应无效：body read timed out")}},
      {"2xx answer", 200, std::string(R"({"output_text":"答😀","usage":{"output_tokens":2}})"), 1,
       {delta_payload("答😀", 0), complete_payload(Json{{"output_tokens", 2}})}},
      {"2xx from output parts", 201, std::string(R"({"output":[{"content":[{"text":"x"}]}]})"), 1,
       {delta_payload("x", 0), complete_payload(nullptr)}},
      {"2xx without text", 200, std::string(R"({"output":[]})"), 1, {error_payload("模型没有返回文本内容")}},
  };
  for (auto const& c : cases) {
    RecordingChatSink sink;
    read_responses_body(sink, responses_context(c.attempt), c.status, c.body);
    EXPECT_EQ(sink.compact(), c.events) << c.name;
  }

  RecordingChatSink html;
  read_responses_body(html, responses_context(), 500, std::string("<html>oops</html>"));
  // Stops the test here if the count is wrong, because the next line reads the first payload.
  ASSERT_EQ(html.payloads.size(), 1u);
  std::string error = html.payloads[0]["error"];
  // The rest of the message is the detail of the failed JSON parse, so only the prefix and the
  // presence of some detail are checked.
  EXPECT_TRUE(error.starts_with("对话响应无效：")) << error;
  EXPECT_GT(error.size(), std::string_view("对话响应无效：").size());
}

TEST(ResponsesReply, ReadingMode) {
  // A stream needs both a 2xx status, up to 299, and the event-stream type in any letter case,
  // with or without parameters.
  EXPECT_TRUE(is_event_stream_reply(200, "text/event-stream"));
  EXPECT_TRUE(is_event_stream_reply(299, "text/event-stream;\tcharset=utf-8"));
  EXPECT_FALSE(is_event_stream_reply(200, "application/json"));
  EXPECT_TRUE(is_event_stream_reply(200, "Text/Event-Stream; charset=UTF-8"));
  EXPECT_TRUE(is_event_stream_reply(200, "TEXT/EVENT-STREAM"));
  // The type itself matches, but non-ASCII bytes in a parameter make the whole header value
  // unusable.
  EXPECT_FALSE(is_event_stream_reply(200, "text/event-stream; x=\xC3\xA9"));
  EXPECT_FALSE(is_event_stream_reply(200, std::nullopt));
  EXPECT_FALSE(is_event_stream_reply(400, "text/event-stream"));
}

}  // namespace
}  // namespace orv
