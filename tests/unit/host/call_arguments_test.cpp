#include "host/call_arguments.h"

#include <gtest/gtest.h>

#include <array>

#include "support/base64.h"

namespace orv {
namespace {

constexpr std::array<std::string_view, 1> kBytes = {"bytes"};

Json binary(std::vector<std::uint8_t> bytes) { return Json::binary(std::move(bytes)); }

TEST(CallArguments, ReadsStrictlyWithByteMembersAndBufferMarkers) {
  struct Case {
    std::string json;
    std::vector<CallText> buffers;  // base64
    Result<Json> expected;
  };
  std::string const marker = R"({"\u0000bytes":)";
  Case const cases[] = {
      {R"({"ticket":"a"})", {}, Json{{"ticket", "a"}}},
      {R"({"ticket":"a","ticket":"b"})", {}, fail("duplicate field `ticket` at line 1 column 15")},
      {std::string(127, '[') + std::string(127, ']'), {}, parse_json(std::string(127, '[') + std::string(127, ']')).value()},
      {std::string(128, '[') + std::string(128, ']'), {}, fail("recursion limit exceeded at line 1 column 128")},
      {std::string(20000, '{'), {}, fail("key must be a string at line 1 column 2")},
      {std::string(20000, '['), {}, fail("recursion limit exceeded at line 1 column 128")},
      // Byte members, at any depth, go straight into bytes with the byte reader's texts.
      {R"({"input":{"mediaType":"image/png","bytes":[0, 1,255]}})", {},
       Json{{"input", {{"mediaType", "image/png"}, {"bytes", binary({0, 1, 255})}}}}},
      {R"({"input":{"bytes":[1,256]}})", {}, fail("invalid value: integer `256`, expected u8 at line 1 column 22")},
      {R"({"input":{"bytes":[1,-1]}})", {}, fail("invalid value: integer `-1`, expected u8 at line 1 column 22")},
      {R"({"input":{"bytes":[1,2})", {}, fail("expected `,` or `]` at line 1 column 23")},
      {R"({"input":{"bytes":"abc"}})", {}, Json{{"input", {{"bytes", "abc"}}}}},  // the command refuses it
      {R"({"other":[1,2]})", {}, Json{{"other", {1, 2}}}},
      // Byte arrays that travel beside the text.
      {R"({"audio":)" + marker + "0},\"n\":[" + marker + "1}]}", {"Bwg=", "CQ=="},
       Json{{"audio", binary({7, 8})}, {"n", {binary({9})}}}},
      {R"({"audio":)" + marker + "2}}", {"AQ=="}, fail("invalid byte array reference")},
      {R"({"a":)" + marker + "0},\"b\":" + marker + "0}}", {"AQ=="}, fail("invalid byte array reference")},
      {R"({"a":)" + marker + "-1}}", {"AQ=="}, fail("invalid byte array reference")},
      {R"({"a":)" + marker + "0}}", {"AQ"}, fail("invalid byte array: " + base64_decode_strict("AQ").error())},
      {R"({"a":{"\u0000bytes":0,"x":1}})", {"AQ=="}, parse_json(R"({"a":{"\u0000bytes":0,"x":1}})").value()},
  };
  for (Case const& c : cases) {
    auto read = read_call_arguments(UnreadArguments{c.json, c.buffers}, kBytes);
    Result<Json> as_json = read ? Result<Json>(std::get<Json>(*read)) : Result<Json>(fail(read.error()));
    EXPECT_EQ(as_json, c.expected) << c.json.substr(0, 80);
  }
  // One byte array as the whole arguments: a raw byte body.
  auto raw = read_call_arguments(UnreadArguments{"ignored", {"AAH/"}, true});
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(*raw), (std::vector<std::uint8_t>{0, 1, 255}));
}

TEST(CallArguments, AHandlerReadsTheTextBeforeHandling) {
  struct Recording : CommandHandler {
    std::vector<CommandRequest> handled;
    void handle(CommandRequest request, CommandReply reply) override {
      handled.push_back(std::move(request));
      reply(Json(nullptr));
    }
  } handler;
  std::vector<Result<Json>> replies;
  auto reply = [&](Result<Json> result) { replies.push_back(std::move(result)); };
  handler.handle_unread(CommandRequest{"echo", Json(), "main", "app://localhost"},
                        UnreadArguments{R"({"x":)" R"({"\u0000bytes":0}})", {"AQID"}}, reply);
  handler.handle_unread(CommandRequest{"echo", Json(), "main", "app://localhost"}, UnreadArguments{"{\"x\":1,\"x\":2}", {}},
                        reply);
  ASSERT_EQ(handler.handled.size(), 1u);
  EXPECT_EQ(std::get<Json>(handler.handled[0].body), (Json{{"x", binary({1, 2, 3})}}));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1], Result<Json>(fail("invalid args for command `echo`: duplicate field `x` at line 1 column 8")));
}

}  // namespace
}  // namespace orv
