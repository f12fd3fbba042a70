// The real program under Xvfb against the dev services on loopback: the built-in interface is driven as a
// user would drive it. It signs in with the demo account through the login form, shows the account with its
// points, sends a chat message and receives the answer streamed a little at a time, rendered as Markdown with a
// highlighted code block; then it switches to the dark appearance. Screenshots of each screen are kept in
// gui-artifacts/ beside the test.
#include <gtest/gtest.h>

#include <algorithm>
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

constexpr char kQuestion[] = "用 Python 写一个读取文件并统计行数的函数";
constexpr char kAnswer[] =
    "下面是一个**简单**的实现：\n\n"
    "```python\n"
    "def count_lines(path: str) -> int:\n"
    "    \"\"\"统计文件的行数。\"\"\"\n"
    "    with open(path, encoding=\"utf-8\") as f:\n"
    "        return sum(1 for _ in f)\n"
    "```\n\n"
    "要点：\n\n"
    "- 用 `with` 打开文件，读完自动关闭；\n"
    "- 逐行迭代，大文件也不会占用太多内存。\n";

// What the page did, as seen from the driving thread.
struct Outcome {
  std::mutex mutex;
  std::string profile_name;
  std::string points;
  Json stream;  // what the observer saw of the answer while it arrived
  std::string answer_code;
  std::string theme;
};

// One scripted walk through the interface; the first failed step ends it.
Status drive(AppHandle& app, fs::path const& artifacts, Outcome& outcome) {
  testing::PageDriver page(app, "main", "Orvendale");
  // Signed out: the chat asks to sign in first; the account page shows the login form.
  if (auto s = page.wait_for("document.querySelector('.nav-item') && document.querySelector('.empty button')", 60s);
      !s) {
    return s;
  }
  // The driver's own failures: a thrown error and a window that does not exist come back as such.
  if (auto thrown = page.eval("throw new Error('页面脚本出错');"); thrown || thrown.error().find("页面脚本出错") == std::string::npos) {
    return fail("a thrown error was not reported: " + (thrown ? thrown->dump() : thrown.error()));
  }
  if (auto missing = testing::PageDriver(app, "no-such-window").eval("return 1;"); missing) {
    return fail("a script ran in a window that does not exist");
  }
  if (auto s = page.click_text(".nav-item", "账户"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('input[name=username]')"); !s) return s;
  std::this_thread::sleep_for(500ms);
  if (auto s = page.screenshot(artifacts / "login.png"); !s) return s;

  if (auto s = testing::submit_dev_services_login(page); !s) return s;
  // The balance comes from the account service after the login: wait until it shows, or the core's reason
  // why it cannot.
  if (auto s = page.wait_for("/\\d/.test(document.querySelector('[data-testid=points]')?.textContent ?? '') || "
                             "document.querySelector('.stat-card .form-error')");
      !s) {
    return s;
  }
  std::this_thread::sleep_for(1500ms);
  {
    std::lock_guard lock(outcome.mutex);
    outcome.profile_name = page.text_of("[data-testid=profile-name]").value_or("");
    outcome.points = page.text_of("[data-testid=points]").value_or("");
  }
  if (auto s = page.screenshot(artifacts / "account.png"); !s) return s;

  // The chat: the answer is watched as it arrives, so that a streamed answer can be told from one that
  // appears whole.
  if (auto s = page.click_text(".nav-item", "对话"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('textarea.composer-input')"); !s) return s;
  auto observing = page.eval(R"js(
    window.__stream = { statuses: [], lengths: [] };
    const record = () => {
      const answer = document.querySelector('.msg-answer');
      if (!answer) return;
      const s = window.__stream;
      const status = answer.dataset.status;
      if (s.statuses[s.statuses.length - 1] !== status) s.statuses.push(status);
      const length = answer.querySelector('.markdown')?.textContent.length ?? 0;
      if (s.lengths[s.lengths.length - 1] !== length) s.lengths.push(length);
    };
    new MutationObserver(record).observe(document.body, { subtree: true, childList: true, characterData: true,
                                                           attributes: true });
    return true;)js");
  if (!observing) return fail(observing.error());
  if (auto s = page.type("textarea.composer-input", kQuestion); !s) return s;
  if (auto s = page.click("button.send"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('.msg-answer')?.dataset.status === 'done'", 60s); !s) {
    auto error = page.text_of(".answer-error");
    return fail(s.error() + (error && !error->empty() ? " (answer error: " + *error + ")" : ""));
  }
  auto stream = page.eval("return window.__stream;");
  auto code = page.text_of(".msg-answer pre code");
  {
    std::lock_guard lock(outcome.mutex);
    outcome.stream = stream.value_or(Json(nullptr));
    outcome.answer_code = code.value_or("");
  }
  std::this_thread::sleep_for(800ms);
  if (auto s = page.screenshot(artifacts / "chat.png"); !s) return s;

  // The dark appearance, on the chat and on the account.
  if (auto s = page.click("button[aria-label='深色']"); !s) return s;
  if (auto s = page.wait_for("document.documentElement.dataset.theme === 'dark'"); !s) return s;
  std::this_thread::sleep_for(800ms);
  if (auto s = page.screenshot(artifacts / "chat-dark.png"); !s) return s;
  if (auto s = page.click_text(".nav-item", "账户"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('[data-testid=profile-name]')"); !s) return s;
  std::this_thread::sleep_for(1500ms);
  if (auto s = page.screenshot(artifacts / "account-dark.png"); !s) return s;
  {
    std::lock_guard lock(outcome.mutex);
    outcome.theme = page.eval("return document.documentElement.dataset.theme;").value_or(Json("")).get<std::string>();
  }
  return ok();
}

TEST(SignInAndChat, TheDemoAccountSignsInThroughTheInterfaceAndGetsAStreamedAnswer) {
  auto program = testing::RealProgram::start("sign-in-and-chat");
  ASSERT_TRUE(program) << program.error();
  // The login hands out the gateway's address; the chat's answer is a Markdown text with a code block.
  dev_services::GatewayScript script;
  script.answer = dev_services::GatewayAnswer{
      .text = kAnswer, .sources = {}, .tool_call = {}, .input_tokens = 42, .output_tokens = 96};
  (*program)->services().model_gateway().script(script);

  Outcome outcome;
  Status const walked = (*program)->run("sign_in_and_chat_test", 240s, [&](AppHandle& app) {
    return drive(app, (*program)->artifacts(), outcome);
  });
  ASSERT_TRUE(walked) << walked.error();

  std::lock_guard lock(outcome.mutex);
  EXPECT_EQ(outcome.profile_name, "演示用户");  // the demo account's display name
  std::printf("balance shown: %s\n", outcome.points.c_str());

  // Streamed: the answer was seen streaming, then done, and its text grew in several steps.
  Json const& stream = outcome.stream;
  ASSERT_TRUE(stream.is_object()) << stream.dump();
  EXPECT_NE(std::find(stream["statuses"].begin(), stream["statuses"].end(), Json("streaming")),
            stream["statuses"].end())
      << stream.dump();
  EXPECT_EQ(stream["statuses"].back(), "done") << stream.dump();
  EXPECT_GT(stream["lengths"].size(), 5u) << stream.dump();
  EXPECT_NE(outcome.answer_code.find("def count_lines(path: str) -> int:"), std::string::npos) << outcome.answer_code;
  EXPECT_EQ(outcome.theme, "dark");

  // The model request carried the question and was made with the key the login handed out.
  auto requests = (*program)->services().model_gateway().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find(kQuestion), std::string::npos);
  EXPECT_EQ(requests[0].header("Authorization").value_or(""), "Bearer " + (*program)->services().accounts().demo_model_api_key());
}

}  // namespace
}  // namespace orv
