/*
 * Checks how a reply in the Messages format becomes chat events, both as an event stream and as
 * one whole body. Streamed text goes through MessagesStreamReader in pieces of a chosen size and
 * is closed by finish() or fail_read(); whole bodies go to read_messages_body with a status. Both
 * paths write to a RecordingChatSink, and the complete list of payloads is compared, so an extra,
 * missing or reordered event fails a test. The reply context supplies the attempt number, the web
 * search switch and a cancel flag shared with the reader.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/chat_anthropic_response.h"
#include "tests/unit/chat/recorded_streams.h"
#include "tests/unit/chat/recording_chat_sink.h"

namespace orv {
namespace {

ChatReplyContext context(std::uint32_t attempt = 1, bool web_search = false) {
  return reader_context(attempt, web_search);
}

std::string text_delta(std::string_view text) {
  return "data: " +
         to_compact_json(Json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}}) +
         "\n\n";
}

std::vector<std::string> read_stream(std::string_view stream, ChatReplyContext ctx = context(), std::size_t chunk = 0) {
  return read_with<MessagesStreamReader>(stream, std::move(ctx), chunk);
}

// Without this event the reader treats the stream as cut short, so a test that expects a normal
// completion has to append it.
constexpr std::string_view kStop = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

TEST(MessagesStreamReader, DeltasAndMergedUsage) {
  // The [DONE] line in the middle must not end the stream. The thinking delta also has a "text"
  // member, so the reader has to go by the delta type to keep "hidden" out. Text after the stop
  // event must not appear.
  std::string stream =
      "event: message_start\r\n"
      R"(data: {"type":"message_start","message":{"usage":{"input_tokens":12,"output_tokens":1}}})"
      "\r\n\r\n" +
      text_delta("你好") + "data: [DONE]\n" + text_delta("😀") +
      R"(data: {"type":"content_block_delta","delta":{"type":"thinking_delta","text":"hidden"}})"
      "\n" +
      text_delta("!") + R"(data: {"type":"message_delta","usage":{"output_tokens":30}})" + "\n" + std::string(kStop) +
      text_delta("after the stop");
  // Offsets count UTF-16 units: "你好" takes 2, and the emoji is a surrogate pair that takes 2 more,
  // so "!" starts at 4. Usage is merged by key: input_tokens 12 stays from message_start, while
  // output_tokens 1 is replaced by 30.
  std::vector<std::string> expected = {
      delta_payload("你好", 0),
      delta_payload("😀", 2),
      delta_payload("!", 4),
      complete_payload(Json{{"input_tokens", 12}, {"output_tokens", 30}}),
  };
  // One-byte pieces cut through every multi-byte character, so the reader has to hold incomplete
  // bytes and lines between calls to feed().
  for (std::size_t chunk : {0, 1, 5}) {
    EXPECT_EQ(read_stream(stream, context(), chunk), expected) << "chunk " << chunk;
  }
}

TEST(MessagesStreamReader, RecordedStreamWithEachLineEndAndAwkwardCuts) {
  std::vector<std::string> const expected = {delta_payload("你好", 0), delta_payload("，世界😀", 2),
                                             complete_payload(Json{{"input_tokens", 25}, {"output_tokens", 6}})};
  for (std::string_view line_end : {"\n", "\r\n", "\r"}) {
    auto const stream = testing::with_line_ends(testing::kRecordedMessagesStream, line_end);
    for (std::size_t chunk : {0, 1, 2, 7, 64}) {
      EXPECT_EQ(read_stream(stream, context(), chunk), expected) << "line end " << line_end.size() << ", chunk " << chunk;
    }
  }
}

TEST(MessagesStreamReader, StopOutcomes) {
  // No text deltas at all.
  EXPECT_EQ(read_stream(R"(data: {"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}})"
                        "\n" +
                        std::string(kStop)),
            (std::vector<std::string>{error_payload("模型没有返回文本内容")}));
  // No usage reported anywhere.
  EXPECT_EQ(read_stream(R"(data: {"type":"message_start","message":{}})"
                        "\n" +
                        text_delta("a") + std::string(kStop)),
            (std::vector<std::string>{delta_payload("a", 0), complete_payload(nullptr)}));
  // No de-duplication of repeated events.
  EXPECT_EQ(read_stream(text_delta("a") + text_delta("a") + std::string(kStop)),
            (std::vector<std::string>{delta_payload("a", 0), delta_payload("a", 1), complete_payload(nullptr)}));
}

TEST(MessagesStreamReader, EarlyEndCountsRetries) {
  // The attempt number counts from 1, so attempt 3 reports 3 - 1 = 2 retries. Text already sent
  // stays, and the error follows it.
  EXPECT_EQ(read_stream(text_delta("a"), context(3)),
            (std::vector<std::string>{delta_payload("a", 0), error_payload("模型响应提前结束，请重试（已自动重试 2 次）")}));
  EXPECT_EQ(read_stream("", context(1)), (std::vector<std::string>{error_payload("模型响应提前结束，请重试（已自动重试 0 次）")}));
}

TEST(MessagesStreamReader, ErrorsAndBreaks) {
  // With web search on, this message is trimmed and gets the search prefix. An error ends the
  // reply, so "b" is dropped.
  EXPECT_EQ(read_stream(text_delta("a") + R"(data: {"type":"error","error":{"type":"x","message":" 联网检索失败 "}})" + "\n" +
                            text_delta("b"),
                        context(1, true)),
            (std::vector<std::string>{delta_payload("a", 0), error_payload("联网搜索不可用：联网检索失败")}));
  EXPECT_EQ(read_stream(R"(data: {"type":"error","error":{"message":"overloaded"}})"
                        "\n",
                        context(1, false)),
            (std::vector<std::string>{error_payload("overloaded")}));
  // 0xC3 opens a two-byte character, but 0x28 cannot continue one. The line is reported as a
  // broken read, not skipped like an unknown event.
  EXPECT_EQ(read_stream("data: \xC3\x28\n"),
            (std::vector<std::string>{error_payload("模型响应读取中断：stream did not contain valid UTF-8")}));

  RecordingChatSink sink;
  MessagesStreamReader reader(sink, context());
  reader.feed(text_delta("a"));
  reader.fail_read("connection reset");
  EXPECT_EQ(sink.compact(), (std::vector<std::string>{delta_payload("a", 0), error_payload("模型响应读取中断：connection reset")}));
}

TEST(MessagesStreamReader, NothingAfterACancel) {
  auto ctx = context();
  RecordingChatSink sink;
  MessagesStreamReader reader(sink, ctx);
  reader.feed(text_delta("a"));
  // The flag sits behind a shared_ptr in the context, so setting it here reaches the reader
  // created above.
  ctx.cancel->store(true);
  EXPECT_FALSE(reader.feed(text_delta("b") + std::string(kStop)));
  // Ending a cancelled stream must stay silent, although no stop event was handled.
  reader.finish();
  EXPECT_EQ(sink.compact(), (std::vector<std::string>{delta_payload("a", 0)}));

  RecordingChatSink untouched;
  read_messages_body(untouched, ctx, 200, std::string(R"({"content":"a"})"));
  EXPECT_TRUE(untouched.payloads.empty());
}

TEST(MessagesBody, Outcomes) {
  struct Case {
    std::string name;
    int status;
    Result<std::string> body;
    std::uint32_t attempt;
    std::vector<std::string> events;
  };
  // Error statuses show the provider's message, or a general text if there is none, followed by
  // the status and its phrase. In the joined case the thinking block and the bare 7 are skipped,
  // and the texts meet without a separator: "前" and "后" give "前后".
  std::vector<Case> cases = {
      {"529 without a standard phrase", 529, std::string(R"({"error":{"message":"Overloaded"}})"), 1,
       {error_payload("Overloaded（HTTP 529 <unknown status code>）")}},
      {"429 on the last attempt", 429, std::string(R"({"error":{"message":"slow down"}})"), 5,
       {error_payload("slow down（HTTP 429 Too Many Requests）")}},
      {"503 without a message", 503, std::string("{}"), 5, {error_payload("模型接口返回错误（HTTP 503 Service Unavailable）")}},
      {"unreadable body", 200, fail("body read timed out"), 1, {error_payload("对话响应无效：body read timed out")}},
      {"text blocks joined", 200,
       std::string(R"({"content":[{"type":"text","text":"前"},{"type":"thinking","text":"x"},7,{"type":"text","text":"后"}],)"
                   R"("usage":{"input_tokens":1}})"),
       1, {delta_payload("前后", 0), complete_payload(Json{{"input_tokens", 1}})}},
      {"content as a string", 200, std::string(R"({"content":"整段"})"), 1, {delta_payload("整段", 0), complete_payload(nullptr)}},
      {"2xx without text", 200, std::string(R"({"content":[]})"), 1, {error_payload("模型没有返回文本内容")}},
  };
  for (auto const& c : cases) {
    RecordingChatSink sink;
    read_messages_body(sink, context(c.attempt), c.status, c.body);
    EXPECT_EQ(sink.compact(), c.events) << c.name;
  }
}

}  // namespace
}  // namespace orv
