// The real program under Xvfb against the dev services, with the real agent runtime: a task is started in the
// main window, opened in a window of its own and closed from there. The host closes that window when its page
// asks, and the main window shows the task closed without being told by the core. Screenshots are kept in
// gui-artifacts/ beside the test.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "host/app_paths.h"
#include "support/clock.h"
#include "tests/gui/dev_walks.h"
#include "tests/gui/page_driver.h"
#include "tests/gui/real_program.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Outcome {
  std::mutex mutex;
  bool window_closed = false;
  std::string main_phase;
  std::string main_notice;
  std::string list_entry;
};

// Task windows are labelled "task-<unix ms>" at their creation: the one made between the two times.
std::string task_window_between(AppHandle& app, std::int64_t from_ms, std::int64_t to_ms) {
  for (std::int64_t ms = from_ms; ms <= to_ms; ++ms) {
    std::string label = "task-" + std::to_string(ms);
    if (app.has_window(label)) return label;
  }
  return {};
}

Status drive(AppHandle& app, fs::path const& artifacts, Outcome& outcome) {
  testing::PageDriver page(app, "main");
  if (auto s = testing::sign_in_to_dev_services(page); !s) return s;

  // A task without a project folder, given a first message.
  if (auto s = testing::start_task(page, {}, "你好，说一句话就好"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('.task-header [data-testid=task-phase]')?.textContent === '就绪'",
                             120s);
      !s) {
    return s;
  }

  // Its own window.
  auto const before = unix_millis(std::chrono::system_clock::now());
  if (auto s = page.click_text(".task-header button", "在新窗口打开"); !s) return s;
  std::string label;
  for (auto const until = std::chrono::steady_clock::now() + 20s; label.empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    label = task_window_between(app, before - 1000, unix_millis(std::chrono::system_clock::now()) + 1000);
  }
  if (label.empty()) return fail("no task window was opened");
  testing::PageDriver window(app, label);
  if (auto s = window.wait_for("document.querySelector('.task-panel .task-header')", 60s); !s) return s;
  if (auto s = window.screenshot(artifacts / "task-window.png"); !s) return s;

  // Closed from there: the host closes the window that asked.
  if (auto s = window.click_text(".task-header button", "关闭任务"); !s) return s;
  bool closed = false;
  for (auto const until = std::chrono::steady_clock::now() + 30s; !closed && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    closed = !app.has_window(label);
  }
  {
    std::lock_guard lock(outcome.mutex);
    outcome.window_closed = closed;
  }
  if (!closed) {
    (void)window.screenshot(artifacts / "task-window-still-open.png");
    return fail("the task window stayed open after its page asked to close it");
  }

  // The main window learns it from the page storage the windows share.
  if (auto s = page.wait_for("document.querySelector('[data-testid=task-ended]')?.textContent.includes('任务已在另一个窗口关闭')",
                             30s);
      !s) {
    return s;
  }
  if (auto s = page.screenshot(artifacts / "main-window-task-closed.png"); !s) return s;
  std::lock_guard lock(outcome.mutex);
  outcome.main_phase = page.text_of(".task-header [data-testid=task-phase]").value_or("");
  outcome.main_notice = page.text_of("[data-testid=task-ended]").value_or("");
  outcome.list_entry = page.text_of("[data-testid=task-list-item]").value_or("");
  return ok();
}

TEST(TaskCloseWindow, ATaskClosedFromItsOwnWindowClosesItAndShowsClosedInTheMainWindow) {
  fs::path const runtime = resource_dir_of_executable() / "pi-runtime" / "pi-sdk-runtime.mjs";
  ASSERT_TRUE(fs::exists(runtime)) << runtime;
  ASSERT_TRUE(fs::exists(resource_dir_of_executable() / "pi-runtime" / "node_modules"))
      << "the runtime's packages are not installed (scripts/setup)";

  auto program = testing::RealProgram::start("task-close-window");
  ASSERT_TRUE(program) << program.error();
  fs::path const artifacts = (*program)->artifacts();

  Outcome outcome;
  Status const walked = (*program)->run("task_close_window_test", 280s, [&](AppHandle& app) {
    return drive(app, artifacts, outcome);
  });
  ASSERT_TRUE(walked) << walked.error();

  std::lock_guard lock(outcome.mutex);
  EXPECT_TRUE(outcome.window_closed);
  EXPECT_EQ(outcome.main_phase, "已关闭");
  EXPECT_NE(outcome.main_notice.find("从列表移除"), std::string::npos) << outcome.main_notice;
  EXPECT_NE(outcome.list_entry.find("已关闭"), std::string::npos) << outcome.list_entry;
}

}  // namespace
}  // namespace orv
