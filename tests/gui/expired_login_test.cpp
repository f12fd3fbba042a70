// The real program under Xvfb against the dev services: after signing in, the services forget every login, as
// a restart of them does. The account then shows 登录已失效 with 重新登录 instead of a column of errors, the
// chat offers the same action in place of the gateway's refusal, a banner says what is refused, and 重新登录
// opens the login form over the chat, filled in with the account; signing in again mends everything and keeps
// the draft typed meanwhile. Screenshots are kept in gui-artifacts/ beside the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "tests/gui/dev_walks.h"
#include "tests/gui/page_driver.h"
#include "tests/gui/real_program.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Outcome {
  std::mutex mutex;
  std::string account_state;
  int account_errors = -1;
  std::string chat_error;
  std::string banner;
  std::string chip;
  std::string prefilled;
  std::string draft_after;
  std::string after_relogin;
};

constexpr char kDraft[] = "还没写完的话";

Status drive(AppHandle& app, dev_services::DevServices& services, fs::path const& artifacts, Outcome& outcome) {
  testing::PageDriver page(app, "main");
  if (auto s = testing::sign_in_to_dev_services(page); !s) return s;
  if (auto s = page.wait_for("document.querySelector('[data-testid=points]')?.textContent.trim()"); !s) return s;

  services.accounts().forget_logins();

  // The account view read afresh: the refused login and its failed refresh.
  if (auto s = page.click_text(".nav-item", "对话"); !s) return s;
  if (auto s = page.click_text(".nav-item", "账户"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('[data-testid=login-expired]')", 30s); !s) return s;
  if (auto s = page.screenshot(artifacts / "account-login-expired.png"); !s) return s;
  {
    std::lock_guard lock(outcome.mutex);
    outcome.account_state = page.text_of("[data-testid=profile-state]").value_or("");
    outcome.account_errors =
        page.eval("return document.querySelectorAll('.account-page .form-error').length;").value_or(Json(-1)).get<int>();
  }

  // The chat: the gateway refuses the old key.
  if (auto s = page.click_text(".nav-item", "对话"); !s) return s;
  if (auto s = page.type("textarea[aria-label=消息]", "你好"); !s) return s;
  if (auto s = page.click("button.send"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('[data-testid=sign-in-again]')", 60s); !s) return s;
  if (auto s = page.screenshot(artifacts / "chat-login-expired.png"); !s) return s;
  {
    std::lock_guard lock(outcome.mutex);
    outcome.chat_error = page.text_of(".answer-error").value_or("");
  }

  // The banner every screen shows; a draft typed while it shows.
  if (auto s = page.wait_for("document.querySelector('[data-testid=login-expired-banner]')", 30s); !s) return s;
  {
    std::lock_guard lock(outcome.mutex);
    outcome.banner = page.text_of("[data-testid=login-expired-banner]").value_or("");
    outcome.chip = page.text_of("[data-testid=account-chip] .account-chip-sub").value_or("");
  }
  if (auto s = page.type("textarea[aria-label=消息]", kDraft); !s) return s;

  // 重新登录: the form over the chat, filled in with the account; the password signs in again.
  if (auto s = page.click_text("[data-testid=sign-in-again] button", "重新登录"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('[data-testid=relogin-dialog] input[name=username]')?.value === 'demo'", 30s);
      !s) {
    return s;
  }
  if (auto s = page.screenshot(artifacts / "relogin-form.png"); !s) return s;
  {
    std::lock_guard lock(outcome.mutex);
    outcome.prefilled = page.eval("return document.querySelector('input[name=username]').value;").value_or(Json("")).get<std::string>();
  }
  if (auto s = page.type("[data-testid=relogin-dialog] input[name=password]", dev_services::kDemoPassword); !s) return s;
  if (auto s = page.click("[data-testid=relogin-dialog] form button[type=submit]"); !s) return s;
  if (auto s = page.wait_for("!document.querySelector('[data-testid=relogin-dialog]') && "
                             "!document.querySelector('[data-testid=login-expired-banner]')",
                             30s);
      !s) {
    return s;
  }
  {
    std::lock_guard lock(outcome.mutex);
    outcome.draft_after = page.eval("return document.querySelector('textarea[aria-label=消息]').value;")
                              .value_or(Json(""))
                              .get<std::string>();
  }
  if (auto s = page.click_text(".nav-item", "账户"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('[data-testid=points]')?.textContent.trim() && "
                             "!document.querySelector('[data-testid=login-expired]')",
                             30s);
      !s) {
    return s;
  }
  if (auto s = page.screenshot(artifacts / "account-signed-in-again.png"); !s) return s;
  std::lock_guard lock(outcome.mutex);
  outcome.after_relogin = page.text_of("[data-testid=profile-state]").value_or("");
  return ok();
}

TEST(ExpiredLogin, AfterTheServicesForgotTheLoginTheAccountAndTheChatOfferToSignInAgain) {
  auto program = testing::RealProgram::start("expired-login");
  ASSERT_TRUE(program) << program.error();
  fs::path const artifacts = (*program)->artifacts();

  Outcome outcome;
  Status const walked = (*program)->run("expired_login_test", 240s, [&](AppHandle& app) {
    return drive(app, (*program)->services(), artifacts, outcome);
  });
  ASSERT_TRUE(walked) << walked.error();

  std::lock_guard lock(outcome.mutex);
  EXPECT_EQ(outcome.account_state, "登录已失效");
  EXPECT_EQ(outcome.account_errors, 0);
  EXPECT_EQ(outcome.chat_error.find("API Key"), std::string::npos) << outcome.chat_error;
  EXPECT_NE(outcome.chat_error.find("重新登录"), std::string::npos) << outcome.chat_error;
  // Only what was refused is named; the balance is not shown as if the login held.
  EXPECT_TRUE(outcome.banner.starts_with("登录已失效，积分和用量、对话和任务暂时无法使用。")) << outcome.banner;
  EXPECT_EQ(outcome.chip, "登录已失效");
  EXPECT_EQ(outcome.prefilled, dev_services::kDemoUsername);
  EXPECT_EQ(outcome.draft_after, kDraft);
  EXPECT_EQ(outcome.after_relogin, "已登录 · 账户服务已连接");
}

}  // namespace
}  // namespace orv
