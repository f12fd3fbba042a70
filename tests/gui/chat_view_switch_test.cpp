// The real program under Xvfb against the dev services: a chat answer that is still streaming when the user
// switches to the account view and back is there whole when the chat shows again, and stays listed under its
// question; its usage reaches the account service, whose balance then shows less. Screenshots of each step
// are kept in gui-artifacts/ beside the test.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "tests/gui/dev_walks.h"
#include "tests/gui/page_driver.h"
#include "tests/gui/real_program.h"
#include "tools/dev-services/model_gateway.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kSwitchQuestion[] = "分三十段介绍一下杭州的四季";

// A long plain answer (no Markdown syntax), so that it streams for several seconds at the gateway's pace.
std::string long_answer() {
  std::string text;
  for (int i = 1; i <= 30; ++i) text += "第" + std::to_string(i) + "段：西湖边的风景随季节变化，游人也随之增减。\n\n";
  return text;
}

struct SwitchOutcome {
  std::mutex mutex;
  std::string status_when_left;
  std::size_t length_when_left = 0;
  std::string final_text;
  std::string final_status;
  std::string title;
  std::string points_before;
  std::string points_after;
};

Status drive_switch(AppHandle& app, fs::path const& artifacts, SwitchOutcome& outcome) {
  testing::PageDriver page(app, "main", "Orvendale");
  if (auto s = testing::sign_in_to_dev_services(page); !s) return s;
  if (auto s = page.wait_for("/\\d/.test(document.querySelector('[data-testid=points]')?.textContent ?? '')"); !s) return s;
  auto points_before = page.text_of("[data-testid=points]");

  if (auto s = page.click_text(".nav-item", "对话"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('textarea.composer-input')"); !s) return s;
  if (auto s = page.type("textarea.composer-input", kSwitchQuestion); !s) return s;
  if (auto s = page.click("button.send"); !s) return s;
  // Leave once some of the answer has arrived, while it still streams.
  if (auto s = page.wait_for("(document.querySelector('.msg-answer .markdown')?.textContent.length ?? 0) > 40", 60s);
      !s) {
    return s;
  }
  auto left = page.eval(
      "const a = document.querySelector('.msg-answer');"
      "return { status: a.dataset.status, length: a.querySelector('.markdown')?.textContent.length ?? 0 };");
  if (!left) return fail(left.error());
  if (auto s = page.screenshot(artifacts / "chat-streaming.png"); !s) return s;
  if (auto s = page.click_text(".nav-item", "账户"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('[data-testid=profile-name]') && !document.querySelector('.msg-answer')");
      !s) {
    return s;
  }
  std::this_thread::sleep_for(1500ms);
  if (auto s = page.screenshot(artifacts / "account-during-stream.png"); !s) return s;
  if (auto s = page.click_text(".nav-item", "对话"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('.msg-answer')?.dataset.status === 'done'", 60s); !s) {
    auto error = page.text_of(".answer-error");
    return fail(s.error() + (error && !error->empty() ? " (answer error: " + *error + ")" : ""));
  }
  std::this_thread::sleep_for(500ms);
  if (auto s = page.screenshot(artifacts / "chat-after-switch.png"); !s) return s;
  auto final_text = page.text_of(".msg-answer .markdown");
  auto title = page.text_of(".conversation-item.active .conversation-title");

  // The answer's usage is reported: the account's balance reads less once the service has it.
  std::string const before = points_before.value_or("");
  if (auto s = page.click_text(".nav-item", "账户"); !s) return s;
  if (auto s = page.wait_for("(() => { const t = document.querySelector('[data-testid=points]')?.textContent ?? '';"
                             " return /\\d/.test(t) && t !== " + Json(before).dump() + "; })()", 30s);
      !s) {
    return s;
  }
  std::this_thread::sleep_for(800ms);
  if (auto s = page.screenshot(artifacts / "account-after-answer.png"); !s) return s;
  std::lock_guard lock(outcome.mutex);
  outcome.points_before = before;
  outcome.points_after = page.text_of("[data-testid=points]").value_or("");
  outcome.status_when_left = (*left)["status"].get<std::string>();
  outcome.length_when_left = (*left)["length"].get<std::size_t>();
  outcome.final_text = final_text.value_or("");
  outcome.final_status = "done";
  outcome.title = title.value_or("");
  return ok();
}

TEST(ChatViewSwitch, AnAnswerStreamingWhileAnotherViewShowsIsThereWholeOnReturn) {
  auto program = testing::RealProgram::start("chat-view-switch");
  ASSERT_TRUE(program) << program.error();
  std::string const answer = long_answer();
  dev_services::GatewayScript script;
  script.answer = dev_services::GatewayAnswer{.text = answer, .sources = {}, .tool_call = {}, .input_tokens = 20, .output_tokens = 600};
  (*program)->services().model_gateway().script(script);

  SwitchOutcome outcome;
  Status const walked = (*program)->run("chat_view_switch_test", 240s, [&](AppHandle& app) {
    return drive_switch(app, (*program)->artifacts(), outcome);
  });
  ASSERT_TRUE(walked) << walked.error();

  std::lock_guard lock(outcome.mutex);
  EXPECT_EQ(outcome.status_when_left, "streaming");
  EXPECT_LT(outcome.length_when_left, outcome.final_text.size());
  EXPECT_EQ(outcome.final_status, "done");
  // Every paragraph arrived, the first and the last included, each once.
  EXPECT_NE(outcome.final_text.find("第1段："), std::string::npos) << outcome.final_text;
  EXPECT_NE(outcome.final_text.find("第30段："), std::string::npos) << outcome.final_text;
  EXPECT_EQ(outcome.final_text.find("第30段：", outcome.final_text.find("第30段：") + 1), std::string::npos);
  EXPECT_EQ(outcome.title, kSwitchQuestion);
  EXPECT_EQ((*program)->services().model_gateway().requests().size(), 1u);

  // One usage record for the answer, with the gateway's token counts, priced by the service's prices.
  auto const uploads = (*program)->services().accounts().demo_usage_uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].value("source", ""), "chat");
  EXPECT_EQ(uploads[0].value("model", ""), "gpt-5.2");
  EXPECT_EQ(uploads[0].value("inputTokens", -1), 20);
  EXPECT_EQ(uploads[0].value("outputTokens", -1), 600);
  EXPECT_DOUBLE_EQ(uploads[0].value("points", 0.0), 6.025);  // 20 × 1.25 + 600 × 10 per thousand
  EXPECT_NE(outcome.points_after, outcome.points_before);
  std::printf("balance: %s -> %s\n", outcome.points_before.c_str(), outcome.points_after.c_str());
}

}  // namespace
}  // namespace orv
