// The real program under Xvfb against the dev services, signed in with the demo account: a demo skill is
// installed from the marketplace tab and uninstalled again, a personal fixture skill is checked and submitted
// and then shows in "我的投稿", and GitHub is connected with the demo token. Screenshots in gui-artifacts/.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "skills/github_plugin.h"
#include "tests/gui/page_driver.h"
#include "tests/gui/real_program.h"
#include "tools/dev-services/account_service.h"
#include "tools/dev-services/github_service.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The steps build on one another: the login comes first, the personal skill is installed by a
// direct call so that the skill view has a row to show, the market skill goes through install and
// uninstall, and only then come the submission and the connector. The two disk flags are taken
// between page steps, because the uninstall removes what the first one looks for. They start as
// false, so a reading that was never made can't pass.
struct SkillMarketSeen {
  std::mutex mutex;
  bool installed_on_disk = false;
  bool removed_from_disk = false;
  std::string submission;
  std::string github;
};

// Clicks a navigation entry until the view it opens shows (a first click can land while the page starts).
Status open_market_view(testing::PageDriver& page, std::string_view label, std::string_view shown) {
  // `label` is put into the script as a quoted literal. Waiting for the entry first keeps the four
  // attempts below for clicks that are lost, not for a page that is still loading.
  std::string const nav = "[...document.querySelectorAll('.nav-item')].some((e) => e.textContent.includes(" +
                          testing::PageDriver::literal(label) + "))";
  if (auto s = page.wait_for(nav, 60s); !s) return s;
  // Starts as a failure so that the first click is made. `shown` should be a condition that is
  // false in the view being left, or a lost click would pass for an opened view.
  Status opened = fail("the view did not open");
  for (int attempt = 0; attempt < 4 && !opened; ++attempt) {
    // Only the last attempt reports a failed click; before that the wait below runs anyway and the
    // click is given again.
    if (auto s = page.click_text(".nav-item", label); !s && attempt == 3) return s;
    opened = page.wait_for(shown, 10s);
  }
  return opened;
}

TEST(SkillMarket, InstallAndUninstallADemoSkillSubmitOneAndConnectGithub) {
  auto program = testing::RealProgram::start("skill-market");
  ASSERT_TRUE(program) << program.error();
  // This setting is made outside the program object, so it is put in place before the walk and
  // taken back after it.
  set_github_user_endpoint_for_testing((*program)->services().github_user_endpoint());
  (*program)->home().write("incoming/team-checklist/SKILL.md",
                           "---\nname: team-checklist\ndescription: 发布前逐项核对的清单\n---\n\n1. 跑完测试\n2. 写好说明\n");
  std::string const source = ((*program)->home().path() / "incoming" / "team-checklist").string();
  fs::path const artifacts = (*program)->artifacts();
  // It has no quotes of its own, so it can be pasted between the single quotes of the scripts
  // below.
  std::string const card = "[data-testid=market-card][data-id=demo-weekly-report]";

  SkillMarketSeen seen;
  Status walked = (*program)->run("skill_market_test", 280s, [&](AppHandle& app) -> Status {
    testing::PageDriver page(app, "main", "Orvendale");
    // The folder joins a fixed prefix and the card's data-id: orvendale-market- and
    // demo-weekly-report.
    fs::path const market_folder = app.app_data_dir() / "omp-home" / "skills" / "orvendale-market-demo-weekly-report";
    // Signed in through the account page, as a user would.
    if (auto s = open_market_view(page, "账户", "document.querySelector('input[name=username]')"); !s) return s;
    if (auto s = page.type("input[name=username]", dev_services::kDemoUsername); !s) return s;
    if (auto s = page.type("input[name=password]", dev_services::kDemoPassword); !s) return s;
    if (auto s = page.click("form button[type=submit]"); !s) return s;
    // The profile name shows that the login went through; the steps below need the account.
    if (auto s = page.wait_for("document.querySelector('[data-testid=profile-name]')"); !s) return s;
    // The personal skill to submit is in place before the center opens.
    auto imported = page.eval("return await window.__ORVENDALE__.invoke('install_skill', { sourcePath: " +
                              testing::PageDriver::literal(source) + ", capabilityType: 'skill' });");
    if (!imported) return fail("install_skill: " + imported.error());

    // A row is required here, not an empty list: the skill installed just above provides it.
    if (auto s = open_market_view(page, "技能", "document.querySelector('[data-testid=skill-row]')"); !s) return s;
    if (auto s = page.click_text("[role=tab]", "市场"); !s) return s;
    if (auto s = page.wait_for("document.querySelector('" + card + "')", 60s); !s) return s;
    if (auto s = page.click_text(card + " button", "安装"); !s) return s;
    // Both are needed: the status text tells that the install ended, and the button labelled
    // exactly 卸载 is the one clicked next. While the status element is absent, ?. gives undefined
    // and the wait goes on.
    if (auto s = page.wait_for("document.querySelector('" + card + " [role=status]')?.textContent.includes('已安装') && "
                               "[...document.querySelectorAll('" + card + " button')].some((b) => b.textContent === '卸载')", 60s);
        !s) {
      return s;
    }
    if (auto s = page.screenshot(artifacts / "market-installed.png"); !s) return s;
    {
      std::lock_guard lock(seen.mutex);
      seen.installed_on_disk = fs::is_regular_file(market_folder / "SKILL.md");
    }
    if (auto s = page.click_text(card + " button", "卸载"); !s) return s;
    // The dialog's button has the same label as the card's, so the selector is limited to the
    // alert dialog.
    if (auto s = page.click_text("[role=alertdialog] button", "卸载"); !s) return s;
    if (auto s = page.wait_for("document.querySelector('" + card + " [role=status]')?.textContent.includes('已卸载')", 60s); !s) {
      return s;
    }
    {
      std::lock_guard lock(seen.mutex);
      // The whole folder must be gone, not just its SKILL.md.
      seen.removed_from_disk = !fs::exists(market_folder);
    }

    // Submitted after the package check, then listed among one's own submissions.
    std::string const row = "[data-testid=skill-row][data-skill-path$=\"/team-checklist/SKILL.md\"]";
    if (auto s = page.click_text("[role=tab]", "已安装"); !s) return s;
    if (auto s = page.wait_for("document.querySelector('" + row + "')"); !s) return s;
    if (auto s = page.click_text(row + " button", "投稿前检查"); !s) return s;
    if (auto s = page.wait_for("document.querySelector('[data-testid=submit-form]')", 60s); !s) return s;
    if (auto s = page.type("[data-testid=submit-form] input[aria-label=上榜名称]", "发布核对清单"); !s) return s;
    if (auto s = page.type("[data-testid=submit-form] textarea[aria-label=推荐理由]", "发布前逐项核对，避免遗漏测试和说明"); !s) return s;
    if (auto s = page.click("[data-testid=submit-form] input[type=checkbox]"); !s) return s;
    // A click on a disabled submit button does nothing, and the wait for an outcome would then run
    // its full 60 s.
    if (auto s = page.wait_for("!document.querySelector('[data-testid=submit-form] button[type=submit]').disabled"); !s) return s;
    if (auto s = page.click("[data-testid=submit-form] button[type=submit]"); !s) return s;
    // Either outcome ends the wait, so a refused submission is reported at once with its own
    // message.
    if (auto s = page.wait_for("document.querySelector('[data-testid=submit-done]') || "
                               "document.querySelector('[data-testid=submit-form] [role=alert]')", 60s);
        !s) {
      return s;
    }
    // With no alert on the page the text is missing or empty, and both count as success.
    if (auto failure = page.text_of("[data-testid=submit-form] [role=alert]"); failure && !failure->empty()) {
      return fail("the submission failed: " + *failure);
    }
    if (auto s = page.click_text("[role=tab]", "我的投稿"); !s) return s;
    if (auto s = page.wait_for("document.querySelector('[data-testid=submission-row]')", 60s); !s) return s;
    if (auto s = page.screenshot(artifacts / "my-submissions.png"); !s) return s;
    {
      std::lock_guard lock(seen.mutex);
      seen.submission = page.text_of("[data-testid=submission-row] .skill-name").value_or("");
    }

    if (auto s = open_market_view(page, "连接器", "document.querySelector('[data-testid=github] input[type=password]')"); !s) return s;
    if (auto s = page.type("[data-testid=github] input[type=password]", dev_services::kDemoGithubToken); !s) return s;
    if (auto s = page.click_text("[data-testid=github] button", "连接"); !s) return s;
    if (auto s = page.wait_for("document.querySelector('[data-testid=github-account]')", 60s); !s) return s;
    if (auto s = page.screenshot(artifacts / "github-connected.png"); !s) return s;
    std::lock_guard lock(seen.mutex);
    // Two readings in one string: the account, a bar, then what is left in the token field. A
    // field that can't be read gives "?", so it can't be mistaken for an empty one: "演示用户 ·
    // octo-demo|?" fails where "演示用户 · octo-demo|" passes.
    seen.github = page.text_of("[data-testid=github-account]").value_or("") + "|" +
                  page.eval("return document.querySelector('[data-testid=github] input[type=password]').value;")
                      .value_or(Json("?"))
                      .get<std::string>();
    return ok();
  });
  // Taken back before the assertion below, because a failed ASSERT leaves the test at once and the
  // setting would stay for later tests in the same process.
  set_github_user_endpoint_for_testing(std::nullopt);
  ASSERT_TRUE(walked) << walked.error();

  std::lock_guard lock(seen.mutex);
  EXPECT_TRUE(seen.installed_on_disk);
  EXPECT_TRUE(seen.removed_from_disk);
  // The listed name is the title typed into the form, 发布核对清单, followed directly by its state, 已上架.
  EXPECT_EQ(seen.submission, "发布核对清单已上架");
  EXPECT_EQ(seen.github, "演示用户 · octo-demo|");  // the account shown, the token field empty
}

}  // namespace
}  // namespace orv
