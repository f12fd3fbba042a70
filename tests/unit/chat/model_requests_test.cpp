/*
 * Checks the pure functions that turn a model id, a base URL and a conversation into a model
 * request. An id decides the API style and whether native tools apply, the style decides the
 * endpoint path, and two builders produce the JSON body for the Responses and Messages formats.
 * Bodies are compared as compact JSON text with the keys of each object in alphabetical order, so
 * an added, lost or renamed member shows up as a difference. Both golden tests share one
 * conversation, which makes the differences between the formats easy to compare.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/chat_instructions.h"
#include "chat/chat_model.h"
#include "chat/chat_settings.h"
#include "chat/chat_tools.h"
#include "support/json.h"

namespace orv {
namespace {

TEST(ModelRequests, StyleChoice) {
  struct Case {
    std::string_view id;
    bool anthropic;
  };
  // Matching ignores case and outer spaces, and looks at the start of the id. A separator has to
  // follow the name: "claude-" and "claude_" count, bare "claude" does not, and the same holds
  // after "anthropic/".
  for (auto [id, anthropic] : std::vector<Case>{
           {"claude-sonnet-4", true},
           {"  CLAUDE-Opus-4 ", true},
           {"Claude_instant", true},
           {"anthropic/claude-haiku", true},
           {"Anthropic/Claude_x", true},
           {"claude", false},
           {"my-claude-model", false},
           {"anthropic/claude", false},
           {"gpt-5", false},
       }) {
    EXPECT_EQ(is_anthropic_model(id), anthropic) << id;
  }
}

TEST(ModelRequests, EndpointUrls) {
  struct Case {
    std::string_view base;
    bool anthropic;
    std::string_view url;
  };
  // Trailing slashes are removed first, however many there are. The Messages path then gets "/v1"
  // unless the base already ends in it, in lower case: "/V1" becomes "/V1/v1/messages". The
  // Responses path is appended as it is, with no version added.
  for (auto const& c : std::vector<Case>{
           {"https://gw.example/v1/", false, "https://gw.example/v1/responses"},
           {"https://gw.example/v1/", true, "https://gw.example/v1/messages"},
           {"https://gw.example/v1///", true, "https://gw.example/v1/messages"},
           {"https://gw.example/api", true, "https://gw.example/api/v1/messages"},
           {"https://gw.example/api", false, "https://gw.example/api/responses"},
           {"https://gw.example/V1", true, "https://gw.example/V1/v1/messages"},
           {"", false, "/responses"},
           {"", true, "/v1/messages"},
       }) {
    EXPECT_EQ(model_endpoint_url(c.base, c.anthropic), c.url) << c.base << " " << c.anthropic;
  }
}

TEST(ModelRequests, NativeToolModels) {
  struct Case {
    std::string_view id;
    bool native;
  };
  // A dated id does not inherit support from its base name: "gpt-4o" matches, "gpt-4o-2024-08-06"
  // does not. "search" helps an id that starts with "gpt", but not one that starts with "search".
  for (auto [id, native] : std::vector<Case>{
           {"GPT-4O ", true},
           {"gpt-5.3-codex", true},
           {"gpt-4o-2024-08-06", false},
           {"gpt-4o-search-preview", true},
           {"gpt-search", true},
           {"search-gpt-4", false},
           {"o1-pro", false},
           {"o4-mini", true},
           {"", false},
           {"   ", false},
       }) {
    EXPECT_EQ(model_supports_native_tools(id), native) << id;
  }
  // The tier ids are a setting of the build: a build that names none (a release without the dev services)
  // has no tier to match.
  if (kNativeTierModelCount == 0) return;
  EXPECT_TRUE(model_supports_native_tools(kNativeTierModelIds[0]));
  std::string tier = " " + std::string(kNativeTierModelIds[kNativeTierModelCount - 1]) + " ";
  for (char& c : tier) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char can hold.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  EXPECT_TRUE(model_supports_native_tools(tier));
}

// The third message has only spaces and no image, so both golden bodies must skip it. The others
// keep their outer spaces and line feeds. The "image/jpg" type shows where the two formats treat
// images differently.
std::vector<ChatMessageInput> const kConversation = {
    {"user", "  你好  ", {}},
    {"assistant", "hi\n", {}},
    {"user", "   ", {}},
    {"user", "看图", {"data:image/jpg;base64,/9j/", "data:image/png;base64,iVBORw0KGgo="}},
};

// Gives the instructions as a quoted and escaped JSON string, ready to splice into an expected
// body. The goldens therefore check where the instructions go, and their wording can change
// without breaking these tests.
std::string instructions_json(std::optional<std::string_view> search) {
  return to_compact_json(Json(build_chat_instructions(search)));
}

TEST(ModelRequests, ResponsesBodyGolden) {
  Json input = collect_responses_input(kConversation);
  // The id is sent exactly as given, with its trailing space, though it still matches as a
  // native-tool model and so gets compaction and web search. Text parts are named by role:
  // input_text for the user, output_text for the assistant.
  std::string body = to_compact_json(
      build_responses_request("GPT-5 ", input, "high", true, true, std::nullopt, true));
  std::string expected =
      R"({"context_management":[{"compact_threshold":272000,"type":"compaction"}],"input":[)"
      R"({"content":[{"text":"  你好  ","type":"input_text"}],"role":"user"},)"
      R"({"content":[{"text":"hi\n","type":"output_text"}],"role":"assistant"},)"
      R"({"content":[{"text":"看图","type":"input_text"},{"image_url":"data:image/jpg;base64,/9j/","type":"input_image"},)"
      R"({"image_url":"data:image/png;base64,iVBORw0KGgo=","type":"input_image"}],"role":"user"}],)"
      R"("instructions":)" + instructions_json(std::nullopt) +
      R"(,"model":"GPT-5 ","reasoning":{"effort":"high"},"service_tier":"priority","store":false,"stream":true,)"
      R"("tool_choice":"auto","tools":[{"type":"web_search"}]})";
  EXPECT_EQ(body, expected);
}

TEST(ModelRequests, ResponsesBodyWithoutNativeTools) {
  // This id has no native tools, so compaction, tools and tool_choice are absent rather than null,
  // and the search result travels inside the instructions.
  Json body = build_responses_request("deepseek-chat", Json::array(), "low", false, false, "结果", true);
  std::string expected = R"({"input":[],"instructions":)" + instructions_json("结果") +
                         R"(,"model":"deepseek-chat","reasoning":{"effort":"low"},"store":false,"stream":false})";
  EXPECT_EQ(to_compact_json(body), expected);

  // The completion: a native-tool model gets compaction but never tools or the priority tier.
  Json completion = build_responses_request("gpt-4o", Json::array(), "medium", false, false, std::nullopt, false);
  EXPECT_TRUE(completion.contains("context_management"));
  EXPECT_FALSE(completion.contains("tools"));
  EXPECT_FALSE(completion.contains("service_tier"));
}

TEST(ModelRequests, MessagesBodyGolden) {
  // Unlike the Responses body, the instructions go under "system", both roles use plain "text"
  // parts, and a data URL is split into media type and data, with "image/jpg" rewritten to
  // "image/jpeg".
  std::string body = to_compact_json(build_messages_request(" Claude-Sonnet", kConversation, "max", true, "r"));
  std::string expected =
      R"({"max_tokens":128000,"messages":[)"
      R"({"content":[{"text":"  你好  ","type":"text"}],"role":"user"},)"
      R"({"content":[{"text":"hi\n","type":"text"}],"role":"assistant"},)"
      R"({"content":[{"text":"看图","type":"text"},)"
      R"({"source":{"data":"/9j/","media_type":"image/jpeg","type":"base64"},"type":"image"},)"
      R"({"source":{"data":"iVBORw0KGgo=","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"}],)"
      R"("model":" Claude-Sonnet","output_config":{"effort":"max"},"stream":true,"system":)" +
      instructions_json("r") + R"(,"thinking":{"type":"adaptive"}})";
  EXPECT_EQ(body, expected);
}

TEST(ModelRequests, MessagesImageSources) {
  struct Case {
    std::string_view image;
    std::string_view source;
  };
  // Web addresses are passed on as links. A string with no data prefix, such as "AAAA", is taken
  // whole as base64 data and labelled image/png.
  for (auto const& c : std::vector<Case>{
           {"https://x.example/a.png", R"({"type":"url","url":"https://x.example/a.png"})"},
           {"http://x.example/a.png", R"({"type":"url","url":"http://x.example/a.png"})"},
           {"data:image/webp;base64,UklG", R"({"data":"UklG","media_type":"image/webp","type":"base64"})"},
           {"data:image/jpg;base64,/9j/", R"({"data":"/9j/","media_type":"image/jpeg","type":"base64"})"},
           {"AAAA", R"({"data":"AAAA","media_type":"image/png","type":"base64"})"},
           {"data:image/gif,R0lG", R"({"data":"R0lG","media_type":"image/png","type":"base64"})"},
       }) {
    EXPECT_EQ(to_compact_json(image_to_messages_source(c.image)), c.source) << c.image;
  }
}

TEST(ModelRequests, BlankMessagesAreLeftOut) {
  std::vector<ChatMessageInput> blank = {{"user", " \n\t", {}}};
  // The result must be an empty array; a null would not compare equal.
  EXPECT_EQ(collect_responses_input(blank), Json::array());
  EXPECT_EQ(collect_messages_content(blank), Json::array());
}

}  // namespace
}  // namespace orv
