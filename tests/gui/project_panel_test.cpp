// The real program under Xvfb on a temporary git repository with one change: a folder handed over at start
// becomes the active workspace's project, its files are listed, and the branch chip shows the branch and
// "1". The workspace list comes from the durable snapshot when the page loads, and the page saves it there.
// Screenshots are kept in gui-artifacts/ beside the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "support/json.h"
#include "tests/gui/dev_walks.h"
#include "tests/gui/page_driver.h"
#include "tests/gui/real_program.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ProjectPanelOutcome {
  std::mutex mutex;
  std::string files;
  std::string chip;
  std::string kept;  // the durable snapshot file after the walk
};

int git(fs::path const& folder, std::string const& arguments) {
  std::string const command = "git -C '" + folder.string() + "' " + arguments + " >/dev/null 2>&1";
  return std::system(command.c_str());
}

TEST(ProjectPanel, ARepositoryIsListedWithItsBranchAndTheListSurvivesARestart) {
  auto program = testing::RealProgram::start("project-panel");
  ASSERT_TRUE(program) << program.error();
  fs::path const project = (*program)->home().path() / "site";
  (*program)->home().write("site/README.md", "# site\n");
  (*program)->home().write("site/src/main.cpp", "int main() { return 0; }\n");
  ASSERT_EQ(git(project, "init -q -b main"), 0);
  ASSERT_EQ(git(project, "-c user.name=t -c user.email=t@example.com add -A"), 0);
  ASSERT_EQ(git(project, "-c user.name=t -c user.email=t@example.com commit -q -m start"), 0);
  (*program)->home().write("site/README.md", "# site\n\nchanged\n");
  fs::path const artifacts = (*program)->artifacts();

  ProjectPanelOutcome outcome;
  Status walked = (*program)->run("project_panel_test", 150s, [&](AppHandle& app) -> Status {
    testing::PageDriver page(app, "main", "Orvendale");
    if (auto s = page.wait_for("document.querySelector('.nav-item')", 60s); !s) return s;
    // The program here starts without a folder argument: the workspace goes into the durable snapshot, and
    // the page, loaded again, takes its list from there.
    if (auto s = testing::reload_with_workspace(page, project); !s) return s;
    if (auto s = page.click(".side-link"); !s) return s;
    if (auto s = page.wait_for("document.querySelector('[data-testid=git-chip]') && "
                               "document.querySelectorAll('.file-row').length >= 2");
        !s) {
      return s;
    }
    if (auto s = page.screenshot(artifacts / "project.png"); !s) return s;
    std::lock_guard lock(outcome.mutex);
    outcome.files = page.eval("return [...document.querySelectorAll('.file-row')].map((e) => e.textContent).join(',');")
                        .value_or(Json(""))
                        .get<std::string>();
    outcome.chip = page.text_of("[data-testid=git-chip]").value_or("");
    // The page's own save comes about half a second after the change.
    std::this_thread::sleep_for(1500ms);
    std::ifstream in(app.app_data_dir() / "workspace-state-v1.json", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    outcome.kept = text.str();
    return ok();
  });
  ASSERT_TRUE(walked) << walked.error();

  std::lock_guard lock(outcome.mutex);
  EXPECT_EQ(outcome.files, "▸ src,README.md");
  EXPECT_EQ(outcome.chip, "main1");
  // The page loaded its list from the snapshot after the reload, and saved the workspace it opened (its
  // revision is the clock, far above the 1 written at first).
  auto const state = parse_json(outcome.kept);
  ASSERT_TRUE(state) << outcome.kept;
  EXPECT_GT((*state)["revision"].get<std::uint64_t>(), 1u) << outcome.kept;
  EXPECT_EQ((*state)["values"]["orvendale-workspaces"], Json(Json::array({project.string()}).dump()));
  EXPECT_EQ((*state)["values"]["orvendale-workspace"], Json(Json(project.string()).dump()));
}

}  // namespace
}  // namespace orv
