// The real program under Xvfb against the dev services, with the real agent runtime: a skill folder whose
// instructions say to run its script is imported through the skill center (the file chooser answered as a
// user would), then a task's agent runs that script from the installed folder with its bash tool, and the
// interface shows the script's output. Screenshots in gui-artifacts/.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "host/app_paths.h"
#include "tests/gui/dev_walks.h"
#include "tests/gui/file_chooser_answer.h"
#include "tests/gui/page_driver.h"
#include "tests/gui/real_program.h"
#include "tools/dev-services/model_gateway.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kSkillName[] = "daily-report";
constexpr char kScriptOutput[] = "日报已生成：共 3 项";

struct Seen {
  std::mutex mutex;
  std::string tool;    // the bash tool's card
  std::string answer;  // the agent's last answer
};

Status drive(AppHandle& app, testing::RealProgram& program, fs::path const& project, Seen& seen) {
  testing::PageDriver page(app, "main", "Orvendale");
  fs::path const artifacts = program.artifacts();
  if (auto s = testing::sign_in_to_dev_services(page); !s) return s;

  // Import the skill folder from the skill center.
  Status shown = fail("the skill center did not open");
  for (int attempt = 0; attempt < 4 && !shown; ++attempt) {
    if (auto s = page.click_text(".nav-item", "技能"); !s && attempt == 3) return s;
    shown = page.wait_for(
        "document.querySelector('[data-testid=skills-empty]') || document.querySelector('[data-testid=skill-row]')", 10s);
  }
  if (!shown) return shown;
  testing::FolderChooserAnswer answer;
  answer.folder = (program.home().path() / "incoming" / kSkillName).string();
  g_timeout_add(100, testing::answer_folder_chooser, &answer);
  if (auto s = page.click_text("button", "导入 Skill"); !s) return s;
  if (auto s = page.click_text("[role=menuitem]", "从文件夹导入"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('.skill-types')", 60s); !s) return s;
  if (auto s = page.click_text(".dialog button", "安装"); !s) return s;
  std::string const row = "[data-testid=skill-row][data-skill-path$=\"/" + std::string(kSkillName) + "/SKILL.md\"]";
  if (auto s = page.wait_for("document.querySelector(" + testing::PageDriver::literal(row) + ")", 60s); !s) return s;
  if (auto s = page.screenshot(artifacts / "skill-installed.png"); !s) return s;

  // The agent follows the skill: it runs the script from the installed folder (the model's turn is scripted
  // at the gateway; the runtime's bash tool does the running).
  fs::path const installed = app.app_data_dir() / "omp-home" / "skills" / kSkillName;
  dev_services::GatewayAnswer run_script;
  run_script.text = "按 Skill 的说明运行脚本。";
  run_script.tool_call = dev_services::GatewayAnswer::ToolCall{
      "bash", Json{{"command", "cd '" + installed.string() + "' && ./scripts/report.sh"}}};
  program.services().model_gateway().script(dev_services::GatewayScript{.answer = run_script});
  if (auto s = testing::start_task(page, project, "用 daily-report 生成今天的日报"); !s) return s;

  // The tool call ends first; a script that cannot run (no execute bit) ends it as failed.
  if (auto s = page.wait_for(
          "document.querySelector('.task-tool[data-tool=bash]:is(.task-tool-done, .task-tool-error, .task-tool-stopped)')",
          120s);
      !s) {
    return s;
  }
  if (!page.eval("return !!document.querySelector('.task-tool[data-tool=bash].task-tool-done');").value_or(Json(false)).get<bool>()) {
    return fail("the script did not run: " + page.text_of(".task-tool[data-tool=bash]").value_or(""));
  }
  Status settled = page.wait_for(
      "[...document.querySelectorAll('.task-answer')].some((a) => a.textContent.includes('日报已生成')) && "
      "document.querySelector('.task-header [data-testid=task-phase]')?.textContent === '就绪'",
      60s);
  if (!settled) {
    auto errors = page.eval(
        "return [...document.querySelectorAll('.task-error, .task-exit, .task-tool')].map((e) => "
        "e.textContent).join(' | ');");
    return fail(settled.error() + " (shown: " + errors.value_or(Json("")).dump() + ")");
  }
  if (auto s = page.click(".task-tool[data-tool=bash] summary"); !s) return s;
  std::this_thread::sleep_for(800ms);
  if (auto s = page.screenshot(artifacts / "skill-script-ran.png"); !s) return s;
  {
    std::lock_guard lock(seen.mutex);
    seen.tool = page.text_of(".task-tool[data-tool=bash]").value_or("");
    seen.answer = page.eval("return [...document.querySelectorAll('.task-answer')].at(-1).textContent;")
                      .value_or(Json(""))
                      .get<std::string>();
  }
  if (auto s = page.click_text(".task-header button", "关闭任务"); !s) return s;
  return page.wait_for("document.querySelector('.task-new') && !document.querySelector('.task-list-item')", 30s);
}

TEST(SkillScript, AnImportedSkillsScriptRunsInTheAgentsTask) {
  ASSERT_TRUE(fs::exists(resource_dir_of_executable() / "pi-runtime" / "node_modules"))
      << "the runtime's packages are not installed (scripts/setup)";
  auto program = testing::RealProgram::start("skill-script");
  ASSERT_TRUE(program) << program.error();
  auto& home = (*program)->home();
  home.write(std::string("incoming/") + kSkillName + "/SKILL.md",
             std::string("---\nname: ") + kSkillName +
                 "\ndescription: 生成日报\n---\n\n在本 Skill 的文件夹中运行 `./scripts/report.sh`，把输出告诉用户。\n");
  auto const script = home.write(std::string("incoming/") + kSkillName + "/scripts/report.sh",
                                 std::string("#!/bin/sh\necho '") + kScriptOutput + "'\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  home.write("项目/README.md", "项目\n");
  fs::path const project = home.path() / "项目";

  Seen seen;
  Status const walked = (*program)->run("skill_script_test", 280s, [&](AppHandle& app) {
    return drive(app, **program, project, seen);
  });
  ASSERT_TRUE(walked) << walked.error();

  std::lock_guard lock(seen.mutex);
  EXPECT_NE(seen.tool.find(kScriptOutput), std::string::npos) << seen.tool;
  EXPECT_EQ(seen.tool.find("Permission denied"), std::string::npos) << seen.tool;
  EXPECT_NE(seen.answer.find(kScriptOutput), std::string::npos) << seen.answer;
}

}  // namespace
}  // namespace orv
