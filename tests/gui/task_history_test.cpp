// The real program under Xvfb: a session file placed in the agent home shows on the task history page, is
// renamed through the page (the next listing carries the new name, and so does the file), and is deleted
// after the confirmation, its attachment folder with it. Screenshots are kept in gui-artifacts/ beside the
// test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "tests/gui/page_driver.h"
#include "tests/gui/real_program.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kPreview[] = "整理季度报告里的图表";
constexpr char kNewName[] = "季度图表";

struct TaskHistoryOutcome {
  std::mutex mutex;
  fs::path session;
  std::string first_name;  // the row's name before the rename
  std::string renamed;     // the row's name in the listing after the rename
  std::string file_text;   // the session file after the rename
  bool session_gone = false;
  bool attachments_gone = false;
  bool list_empty = false;
};

std::string read_text(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Status drive(AppHandle& app, fs::path const& project, fs::path const& artifacts, TaskHistoryOutcome& outcome) {
  // A session the agent runtime left behind, with its attachment folder.
  fs::path const folder = app.app_data_dir() / "omp-home" / "sessions" / "--project--";
  fs::path const session = folder / "2026-12-17T10-00-00-000Z_sess-history.jsonl";
  std::error_code error;
  fs::create_directories(folder / "2026-12-17T10-00-00-000Z_sess-history", error);
  if (error) return fail("cannot create the session folder: " + error.message());
  {
    std::ofstream out(session, std::ios::binary);
    out << R"({"type":"session","version":3,"id":"sess-history","cwd":)" << Json(project.string()).dump()
        << R"(,"timestamp":"2026-12-17T10:00:00.000Z"})" << "\n"
        << R"({"type":"custom","customType":"orvendale.task","data":{"taskId":"task-history"}})" << "\n"
        << R"({"type":"message","id":"u1","message":{"role":"user","content":)" << Json(kPreview).dump() << "}}\n";
    if (!out) return fail("cannot write the session file");
  }
  {
    std::lock_guard lock(outcome.mutex);
    outcome.session = session;
  }

  testing::PageDriver page(app, "main", "Orvendale");
  if (auto s = page.wait_for("document.querySelector('.nav-item')", 60s); !s) return s;
  if (auto s = page.click_text(".nav-item", "历史任务"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('[data-testid=history-row]')"); !s) return s;
  {
    std::lock_guard lock(outcome.mutex);
    outcome.first_name = page.text_of("[data-testid=history-row] .history-name").value_or("");
  }
  if (auto s = page.screenshot(artifacts / "history.png"); !s) return s;

  // Rename inline; the page lists again and shows what the core now reads from the file.
  if (auto s = page.click_text("[data-testid=history-row] button", "重命名"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('input[aria-label=任务名称]')"); !s) return s;
  if (auto s = page.type("input[aria-label=任务名称]", std::string("  ") + kNewName + " "); !s) return s;
  if (auto s = page.click_text(".history-rename button", "保存"); !s) return s;
  std::string const renamed_shown = std::string("document.querySelector('[data-testid=history-row] .history-name')"
                                                "?.textContent === ") + testing::PageDriver::literal(kNewName);
  if (auto s = page.wait_for(renamed_shown); !s) return s;
  if (auto s = page.screenshot(artifacts / "history-renamed.png"); !s) return s;
  {
    std::lock_guard lock(outcome.mutex);
    outcome.renamed = page.text_of("[data-testid=history-row] .history-name").value_or("");
    outcome.file_text = read_text(session);
  }

  // Delete after the confirmation.
  if (auto s = page.click_text("[data-testid=history-row] button", "删除"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('[role=alertdialog]')"); !s) return s;
  if (auto s = page.screenshot(artifacts / "history-delete-confirm.png"); !s) return s;
  if (auto s = page.click("[role=alertdialog] .button-danger"); !s) return s;
  if (auto s = page.wait_for("!document.querySelector('[data-testid=history-row]') && "
                             "document.body.textContent.includes('还没有历史任务')");
      !s) {
    auto shown = page.text_of("[role=alert]");
    return fail(s.error() + " (shown: " + shown.value_or("") + ")");
  }
  if (auto s = page.screenshot(artifacts / "history-empty.png"); !s) return s;
  std::lock_guard lock(outcome.mutex);
  outcome.session_gone = !fs::exists(session);
  outcome.attachments_gone = !fs::exists(folder / "2026-12-17T10-00-00-000Z_sess-history");
  outcome.list_empty = true;
  return ok();
}

TEST(TaskHistory, ASessionFileIsListedRenamedAndDeletedThroughThePage) {
  auto program = testing::RealProgram::start("task-history");
  ASSERT_TRUE(program) << program.error();
  fs::path const project = (*program)->home().path() / "季度报告";
  (*program)->home().write("季度报告/notes.txt", "草稿\n");
  fs::path const artifacts = (*program)->artifacts();

  TaskHistoryOutcome outcome;
  Status const walked = (*program)->run("task_history_test", 200s, [&](AppHandle& app) {
    return drive(app, project, artifacts, outcome);
  });
  ASSERT_TRUE(walked) << walked.error();

  std::lock_guard lock(outcome.mutex);
  EXPECT_EQ(outcome.first_name, kPreview);
  EXPECT_EQ(outcome.renamed, kNewName);
  // The name went into the file as a record of its own, trimmed.
  EXPECT_NE(outcome.file_text.find(std::string("\"name\":\"") + kNewName + "\""), std::string::npos) << outcome.file_text;
  EXPECT_TRUE(outcome.session_gone);
  EXPECT_TRUE(outcome.attachments_gone);
  EXPECT_TRUE(outcome.list_empty);
}

}  // namespace
}  // namespace orv
