// The real program under Xvfb against the dev services on loopback, with the real agent runtime: after
// signing in with the demo account, the interface starts a task in a temporary project folder and asks it to
// read a file there. The runtime calls its read tool, the model quotes the file, and the interface shows the
// tool call with the file's text and the answer; then the task is closed. Screenshots are kept in
// gui-artifacts/ beside the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "host/app_paths.h"
#include "tests/gui/dev_walks.h"
#include "tests/gui/page_driver.h"
#include "tests/gui/real_program.h"
#include "tools/dev-services/model_gateway.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kNotes[] = "项目暗号是青松";
constexpr char kPrompt[] = "读取文件 notes.txt，告诉我里面写了什么";

struct Outcome {
  std::mutex mutex;
  std::string tool;      // the read tool's card, with the file's text
  std::string answer;    // the agent's last answer
  std::string phase;     // the task's state once it settled
  std::string delivery;  // how the prompt's delivery was shown
  bool closed = false;
};

Status drive(AppHandle& app, fs::path const& project, fs::path const& artifacts, Outcome& outcome) {
  testing::PageDriver page(app, "main", "Orvendale");
  if (auto s = testing::sign_in_to_dev_services(page); !s) return s;

  // A new task in the project folder, typed in as another path.
  if (auto s = testing::start_task(page, project, kPrompt, artifacts / "new-task.png"); !s) return s;

  // The agent reads the file and answers; the task is idle again afterwards.
  Status settled = page.wait_for(
      "document.querySelector('.task-tool[data-tool=read].task-tool-done') && "
      "[...document.querySelectorAll('.task-answer')].some((a) => a.textContent.includes('青松')) && "
      "document.querySelector('.task-header [data-testid=task-phase]')?.textContent === '就绪'",
      120s);
  if (!settled) {
    auto errors = page.eval(
        "return [...document.querySelectorAll('.task-error, .task-exit, .task-delivery')].map((e) => "
        "e.textContent).join(' | ');");
    return fail(settled.error() + " (shown: " + errors.value_or(Json("")).dump() + ")");
  }
  if (auto s = page.click(".task-tool[data-tool=read] summary"); !s) return s;
  std::this_thread::sleep_for(800ms);
  if (auto s = page.screenshot(artifacts / "task-read-file.png"); !s) return s;
  {
    std::lock_guard lock(outcome.mutex);
    outcome.tool = page.text_of(".task-tool[data-tool=read]").value_or("");
    outcome.answer = page.eval("return [...document.querySelectorAll('.task-answer')].at(-1).textContent;")
                         .value_or(Json(""))
                         .get<std::string>();
    outcome.phase = page.text_of(".task-header [data-testid=task-phase]").value_or("");
    outcome.delivery = page.eval("return document.querySelector('.task-user')?.dataset.delivery ?? '';")
                           .value_or(Json(""))
                           .get<std::string>();
  }

  // Closing ends the runtime and takes the task off the list.
  if (auto s = page.click_text(".task-header button", "关闭任务"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('.task-new') && !document.querySelector('.task-list-item')",
                             30s);
      !s) {
    return s;
  }
  std::lock_guard lock(outcome.mutex);
  outcome.closed = true;
  return ok();
}

TEST(AgentTask, ATaskReadsAFileOfItsProjectAndShowsTheAnswer) {
  // The program finds its runtimes in resources/ beside the executable.
  fs::path const runtime = resource_dir_of_executable() / "pi-runtime" / "pi-sdk-runtime.mjs";
  ASSERT_TRUE(fs::exists(runtime)) << runtime;
  ASSERT_TRUE(fs::exists(resource_dir_of_executable() / "pi-runtime" / "node_modules"))
      << "the runtime's packages are not installed (scripts/setup)";

  auto program = testing::RealProgram::start("agent-task");
  ASSERT_TRUE(program) << program.error();
  fs::path const project = (*program)->home().path() / "项目";
  (*program)->home().write("项目/notes.txt", std::string(kNotes) + "\n");
  fs::path const artifacts = (*program)->artifacts();

  Outcome outcome;
  Status const walked = (*program)->run("agent_task_test", 280s, [&](AppHandle& app) {
    return drive(app, project, artifacts, outcome);
  });
  ASSERT_TRUE(walked) << walked.error();

  std::lock_guard lock(outcome.mutex);
  EXPECT_NE(outcome.tool.find("notes.txt"), std::string::npos) << outcome.tool;
  EXPECT_NE(outcome.tool.find(kNotes), std::string::npos) << outcome.tool;
  EXPECT_NE(outcome.answer.find(kNotes), std::string::npos) << outcome.answer;
  EXPECT_EQ(outcome.phase, "就绪");
  EXPECT_EQ(outcome.delivery, "delivered");
  EXPECT_TRUE(outcome.closed);

  // Two model calls: the one that asked for the read tool, and the one that got its output.
  auto requests = (*program)->services().model_gateway().requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find("notes.txt"), std::string::npos);
  EXPECT_NE(requests[1].body.find(kNotes), std::string::npos);
  EXPECT_EQ(requests[0].header("Authorization").value_or(""),
            "Bearer " + (*program)->services().accounts().demo_model_api_key());
}

}  // namespace
}  // namespace orv
