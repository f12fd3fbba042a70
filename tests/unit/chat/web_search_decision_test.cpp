#include <gtest/gtest.h>

#include "chat/chat_settings.h"
#include "chat/chat_stream.h"
#include "chat/chat_tools.h"
#include "chat/chat_web_search.h"

namespace orv {
namespace {

TEST(WebSearchDecisionTest, PhraseTablesInTheirOrder) {
  struct Case {
    char const* question;
    bool search;
  };
  Case const cases[] = {
      {"请 LOOK Up 一下这个词", true},            // explicit, after ASCII lower-casing
      {"帮我查一下，然后翻译这段话", true},       // explicit before edit intent
      {"给出来源并翻译这句话", true},             // source request before edit intent
      {"翻译这条今天的新闻", false},              // edit intent before recency and topic
      {"Summarize this: the latest release", false},
      {"北京今天天气怎么样", true},               // recency
      {"What is the current price of gold?", true},  // topic
      {"黄金多少钱", true},
      {"写一首关于秋天的诗", false},
      {" \t\n\u3000 ", false},
      {"ｌａｔｅｓｔ ＬＡＴＥＳＴ", false},        // full-width letters are left alone
      {"see the official link", true},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(looks_like_search_request(c.question), c.search) << c.question;
  }
  // Every stored phrase matches on its own, and in capitals where it has letters.
  for (auto const& table : {std::span<std::string_view const>(explicit_search_phrases),
                            std::span<std::string_view const>(source_request_phrases),
                            std::span<std::string_view const>(recency_phrases),
                            std::span<std::string_view const>(topic_phrases)}) {
    for (std::string_view phrase : table) {
      std::string upper(phrase);
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_TRUE(looks_like_search_request(phrase)) << phrase;
      EXPECT_TRUE(looks_like_search_request(upper)) << upper;
    }
  }
  for (std::string_view phrase : edit_intent_phrases) {
    EXPECT_FALSE(looks_like_search_request(std::string(phrase) + " 今天的新闻")) << phrase;
  }
}

TEST(WebSearchDecisionTest, LastUserTextLooksOnlyAtTheLastUserItem) {
  std::string const png = "data:image/png;base64,iVBORw0KGgo=";
  auto items = [](std::vector<ChatMessageInput> const& messages) { return collect_responses_input(messages); };

  EXPECT_EQ(last_user_text(items({{"user", "  第一问 ", {}}, {"assistant", "答", {}}})), "第一问");
  // Images only: nothing, although an earlier user message has text.
  EXPECT_EQ(last_user_text(items({{"user", "早先的问题", {}}, {"assistant", "答", {}}, {"user", "", {png}}})),
            std::nullopt);
  // A blank user message has no input item, so the one before it counts.
  EXPECT_EQ(last_user_text(items({{"user", "真正的问题", {}}, {"user", "  ", {}}})), "真正的问题");
  EXPECT_EQ(last_user_text(items({{"assistant", "只有助手", {}}})), std::nullopt);

  Json const parts = Json::parse(R"([{"role":"user","content":[{"type":"input_text","text":" 甲"},
      {"type":"input_image","image_url":"x"},{"type":"input_text","text":"乙 "}]}])");
  EXPECT_EQ(last_user_text(parts), "甲\n乙");
  EXPECT_EQ(last_user_text(Json::parse(R"([{"role":"user","content":"  整段  "}])")), "整段");
  EXPECT_EQ(last_user_text(Json::parse(R"([{"role":"user","content":7}])")), std::nullopt);
}

TEST(WebSearchDecisionTest, RetryDelays) {
  EXPECT_EQ(chat_retry_delay_ms(1), 440u);
  EXPECT_EQ(chat_retry_delay_ms(2), 750u);
  EXPECT_EQ(chat_retry_delay_ms(3), 1760u);
  EXPECT_EQ(chat_retry_delay_ms(4), 3000u);
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

// A build that names no search model answers the unavailable text instead of naming one the gateway lacks.
TEST(WebSearchModel, ABuildWithoutTheModelAnswersUnavailable) {
  EXPECT_EQ(web_search_model("gw-default").value(), "gw-default");
  for (std::string_view blank : {"", "  "}) {
    EXPECT_EQ(web_search_model(blank).error(), "Tirra 联网搜索不可用：本构建未配置联网搜索模型");
  }
  HttpClient const client = HttpClient::build({}).value();
  EXPECT_EQ(run_web_search_worker(client, "http://127.0.0.1:1/responses", "sk", "今天的新闻").error(),
            std::string(kWebSearchModel.empty() ? "Tirra 联网搜索不可用：本构建未配置联网搜索模型" : "Tirra 联网搜索请求失败"));
}

}  // namespace
}  // namespace orv
