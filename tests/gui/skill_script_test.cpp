// The real program under Xvfb against the dev services, with the real agent runtime: skills whose
// instructions say to run their script are installed through the skill center from a folder and from a .zip
// (made by Info-ZIP; the file chooser answered as a user would), and from the marketplace (the dev services'
// weekly-report, packed by the program's own packer). Then a task's agent runs each script from its installed
// folder with the runtime's bash tool, and the interface shows what the scripts printed. Screenshots in
// gui-artifacts/.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/app_paths.h"
#include "support/process.h"
#include "tests/gui/dev_walks.h"
#include "tests/gui/file_chooser_answer.h"
#include "tests/gui/page_driver.h"
#include "tests/gui/real_program.h"
#include "tools/dev-services/model_gateway.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kFolderOutput[] = "日报已生成：共 3 项";
constexpr char kZipOutput[] = "压缩包里的脚本也能运行";
constexpr char kMarketOutput[] = "周报范围：";
constexpr char kMarketCard[] = "[data-testid=market-card][data-id=demo-weekly-report]";

struct Seen {
  std::mutex mutex;
  std::vector<std::string> tools;  // the bash tool cards, in order
  std::string answer;              // the agent's last answer
};

Status open_view(testing::PageDriver& page, std::string_view label, std::string_view shown) {
  if (auto s = page.wait_for("document.querySelector('.nav-item')", 60s); !s) return s;
  Status opened = fail("the view did not open");
  for (int attempt = 0; attempt < 4 && !opened; ++attempt) {
    if (auto s = page.click_text(".nav-item", label); !s && attempt == 3) return s;
    opened = page.wait_for(shown, 10s);
  }
  return opened;
}

// Imports through the skill center's menu, answering the file chooser with `folder` (or its file `file_name`).
Status import_skill(testing::PageDriver& page, std::string_view menu_item, std::string const& folder,
                    std::string const& file_name, std::string const& skill_name) {
  testing::FolderChooserAnswer answer;
  answer.folder = folder;
  answer.file_name = file_name;
  g_timeout_add(100, testing::answer_folder_chooser, &answer);
  if (auto s = page.click_text("button", "导入 Skill"); !s) return s;
  if (auto s = page.click_text("[role=menuitem]", menu_item); !s) return s;
  if (auto s = page.wait_for("document.querySelector('.skill-types')", 60s); !s) return s;
  if (auto s = page.click_text(".dialog button", "安装"); !s) return s;
  std::string const row = "[data-testid=skill-row][data-skill-path$=\"/" + skill_name + "/SKILL.md\"]";
  return page.wait_for("document.querySelector(" + testing::PageDriver::literal(row) + ")", 60s);
}

dev_services::GatewayScript run_in(fs::path const& folder, std::string const& script) {
  dev_services::GatewayAnswer answer;
  answer.text = "按 Skill 的说明运行脚本。";
  answer.tool_call =
      dev_services::GatewayAnswer::ToolCall{"bash", Json{{"command", "cd '" + folder.string() + "' && " + script}}};
  return dev_services::GatewayScript{.answer = answer};
}

Status drive(AppHandle& app, testing::RealProgram& program, fs::path const& project, Seen& seen) {
  testing::PageDriver page(app, "main", "Orvendale");
  fs::path const artifacts = program.artifacts();
  fs::path const incoming = program.home().path() / "incoming";
  if (auto s = testing::sign_in_to_dev_services(page); !s) return s;

  if (auto s = open_view(page, "技能",
                         "document.querySelector('[data-testid=skills-empty]') || "
                         "document.querySelector('[data-testid=skill-row]')");
      !s) {
    return s;
  }
  if (auto s = import_skill(page, "从文件夹导入", (incoming / "daily-report").string(), "", "daily-report"); !s) return s;
  if (auto s = import_skill(page, "从 .zip 文件导入", incoming.string(), "zip-report.zip", "zip-report"); !s) return s;
  if (auto s = page.click_text("[role=tab]", "市场"); !s) return s;
  std::string const card = kMarketCard;
  if (auto s = page.wait_for("document.querySelector('" + card + "')", 60s); !s) return s;
  if (auto s = page.click_text(card + " button", "安装"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('" + card + " [role=status]')?.textContent.includes('已安装')", 60s); !s) {
    return s;
  }
  if (auto s = page.screenshot(artifacts / "skills-installed.png"); !s) return s;

  // The agent follows each skill in turn: it runs the script from the installed folder (the model's turns
  // are scripted at the gateway; the runtime's bash tool does the running).
  fs::path const skills = app.app_data_dir() / "omp-home" / "skills";
  auto& gateway = program.services().model_gateway();
  gateway.script(run_in(skills / "daily-report", "./scripts/report.sh"));
  gateway.script(run_in(skills / "zip-report", "./bin/run.sh"));
  gateway.script(run_in(skills / "orvendale-market-demo-weekly-report", "./scripts/week-range.sh"));
  if (auto s = testing::start_task(page, project, "按三个 Skill 的说明运行它们的脚本"); !s) return s;

  // Each tool call ends before the next; a script that cannot run (no execute bit) ends its call as failed.
  for (int index = 1; index <= 3; ++index) {
    std::string const nth = "document.querySelectorAll('.task-tool[data-tool=bash]')[" + std::to_string(index - 1) + "]";
    if (auto s = page.wait_for(nth + "?.matches('.task-tool-done, .task-tool-error, .task-tool-stopped')", 120s); !s) {
      return s;
    }
    if (!page.eval("return " + nth + ".matches('.task-tool-done');").value_or(Json(false)).get<bool>()) {
      auto const shown = page.eval("return " + nth + ".textContent;").value_or(Json(""));
      return fail("script " + std::to_string(index) + " did not run: " + shown.dump());
    }
  }
  if (auto s = page.wait_for("document.querySelector('.task-header [data-testid=task-phase]')?.textContent === '就绪' && "
                             "document.querySelectorAll('.task-answer').length > 0",
                             60s);
      !s) {
    return s;
  }
  (void)page.eval("document.querySelectorAll('.task-tool[data-tool=bash] summary').forEach((s) => s.click()); return true;");
  std::this_thread::sleep_for(800ms);
  if (auto s = page.screenshot(artifacts / "skill-scripts-ran.png"); !s) return s;
  auto const cards = page.eval("return [...document.querySelectorAll('.task-tool[data-tool=bash]')].map((e) => e.textContent);");
  if (!cards) return fail(cards.error());
  {
    std::lock_guard lock(seen.mutex);
    for (auto const& card_text : *cards) seen.tools.push_back(card_text.get<std::string>());
    seen.answer = page.eval("return [...document.querySelectorAll('.task-answer')].at(-1).textContent;")
                      .value_or(Json(""))
                      .get<std::string>();
  }
  if (auto s = page.click_text(".task-header button", "关闭任务"); !s) return s;
  return page.wait_for("document.querySelector('.task-new') && !document.querySelector('.task-list-item')", 30s);
}

TEST(SkillScript, ScriptsOfSkillsFromAFolderAZipAndTheMarketplaceRunInTheAgentsTask) {
  ASSERT_TRUE(fs::exists(resource_dir_of_executable() / "pi-runtime" / "node_modules"))
      << "the runtime's packages are not installed (scripts/setup)";
  auto program = testing::RealProgram::start("skill-script");
  ASSERT_TRUE(program) << program.error();
  auto& home = (*program)->home();
  auto const skill = [&](std::string const& name, std::string const& script, std::string const& output) {
    home.write("incoming/" + name + "/SKILL.md", "---\nname: " + name + "\ndescription: 运行脚本的 Skill\n---\n\n在本 Skill 的文件夹中运行 `./" +
                                                     script + "`，把输出告诉用户。\n");
    auto const path = home.write("incoming/" + name + "/" + script, "#!/bin/sh\necho '" + output + "'\n");
    return ::chmod(path.c_str(), 0755) == 0;
  };
  ASSERT_TRUE(skill("daily-report", "scripts/report.sh", kFolderOutput));
  ASSERT_TRUE(skill("zip-report", "bin/run.sh", kZipOutput));
  SpawnOptions zip;
  zip.executable = "zip";
  zip.arguments = {"-qr", "zip-report.zip", "zip-report"};
  zip.working_directory = home.path() / "incoming";
  auto const zipped = run_and_capture(zip, {}, std::chrono::milliseconds(60'000));
  ASSERT_TRUE(zipped && zipped->status.success()) << (zipped ? zipped->stderr_text : zipped.error());
  fs::remove_all(home.path() / "incoming/zip-report");
  home.write("项目/README.md", "项目\n");
  fs::path const project = home.path() / "项目";

  Seen seen;
  Status const walked = (*program)->run("skill_script_test", 280s, [&](AppHandle& app) {
    return drive(app, **program, project, seen);
  });
  ASSERT_TRUE(walked) << walked.error();

  std::lock_guard lock(seen.mutex);
  ASSERT_EQ(seen.tools.size(), 3u);
  EXPECT_NE(seen.tools[0].find(kFolderOutput), std::string::npos) << seen.tools[0];
  EXPECT_NE(seen.tools[1].find(kZipOutput), std::string::npos) << seen.tools[1];
  EXPECT_NE(seen.tools[2].find(kMarketOutput), std::string::npos) << seen.tools[2];
  EXPECT_NE(seen.answer.find(kMarketOutput), std::string::npos) << seen.answer;
}

}  // namespace
}  // namespace orv
