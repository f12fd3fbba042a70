// The real program under Xvfb against the dev services: a session file the agent runtime left behind (a
// prompt, an answer that reads a file, the read's result, the final answer) is continued from the task history
// page. The task it opens shows that transcript before its composer, as the live run showed it, and the
// composer takes the next message. Screenshots go to gui-artifacts/task-resume/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "tests/gui/dev_walks.h"
#include "tests/gui/page_driver.h"
#include "tests/gui/real_program.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Written into the session file as the user message and later compared whole with the text of the
// one user bubble, so both uses must share this constant.
constexpr char kPrompt[] = "读一下 notes.txt，告诉我第一行";
constexpr char kAnswer[] = "第一行是：季度草稿";

// Filled inside the callback given to run and read by the test body after run returns; the mutex
// covers both sides.
struct ResumeOutcome {
  std::mutex mutex;
  Json shown;
};

// One session entry as the runtime writes it: a tree of entries, each naming its parent.
std::string entry(std::string_view id, std::string_view parent, Json message) {
  // The ids passed in form one chain: c0, then u1, a1, t1 and a2, each naming the one before it as
  // parentId. A broken link would detach the later entries from the root.
  Json line = {{"type", "message"}, {"id", id}, {"parentId", parent},
               {"timestamp", "2026-12-17T10:00:01.000Z"}, {"message", std::move(message)}};
  // dump() without an indent writes a single line and escapes newlines inside strings, so the tool
  // result's trailing newline does not split its record. The newline added here is what ends the
  // record.
  return line.dump() + "\n";
}

Status write_session(fs::path const& session, fs::path const& project) {
  // totalTokens is input plus output, 10 + 5 = 15, with nothing read from or written to the cache.
  Json const usage = {{"input", 10}, {"output", 5}, {"cacheRead", 0}, {"cacheWrite", 0}, {"totalTokens", 15},
                      {"cost", {{"input", 0}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}, {"total", 0}}}};
  // The two answers differ only in content and stop reason: "toolUse" for the one that calls read,
  // "stop" for the final one.
  auto assistant = [&](Json content, std::string_view stop) {
    return Json{{"role", "assistant"}, {"content", std::move(content)}, {"api", "openai-responses"},
                {"provider", "orvendale"}, {"model", "gpt-5.2"}, {"usage", usage}, {"stopReason", stop},
                {"timestamp", 1765965601000}};
  };
  std::ofstream out(session, std::ios::binary);
  // The header line comes first and has no parentId. The custom entry c0 is the root of the tree,
  // with a null parentId. Below, a list of key and value pairs becomes a JSON object, and one more
  // level of braces makes content an array of such objects.
  out << Json{{"type", "session"}, {"version", 3}, {"id", "sess-resume"}, {"cwd", project.string()},
              {"timestamp", "2026-12-17T10:00:00.000Z"}}.dump()
      << "\n"
      << Json{{"type", "custom"}, {"customType", "orvendale.task"}, {"data", {{"taskId", "task-resume"}}},
              {"id", "c0"}, {"parentId", nullptr}, {"timestamp", "2026-12-17T10:00:00.500Z"}}.dump()
      << "\n"
      << entry("u1", "c0", {{"role", "user"}, {"content", {{{"type", "text"}, {"text", kPrompt}}}},
                            {"timestamp", 1765965600000}})
      << entry("a1", "u1",
               assistant({{{"type", "text"}, {"text", "我先读一下。"}},
                          {{"type", "toolCall"}, {"id", "call-1"}, {"name", "read"},
                           {"arguments", {{"path", "notes.txt"}}}}},
                         "toolUse"))
      << entry("t1", "a1", {{"role", "toolResult"}, {"toolCallId", "call-1"}, {"toolName", "read"},
                            {"content", {{{"type", "text"}, {"text", "季度草稿\n"}}}}, {"isError", false},
                            {"timestamp", 1765965602000}})
      << entry("a2", "t1", assistant({{{"type", "text"}, {"text", kAnswer}}}, "stop"));
  // A failed open or insertion leaves the stream in a failed state, so one check after the last
  // insertion covers them all.
  if (!out) return fail("cannot write the session file");
  return ok();
}

// The session file is written before the page is touched, so it is there when the history page
// lists tasks. Each step returns its error at once, and later steps rely on the earlier ones
// having succeeded.
Status drive(AppHandle& app, fs::path const& project, fs::path const& artifacts, ResumeOutcome& outcome) {
  fs::path const folder = app.app_data_dir() / "omp-home" / "sessions" / "--project--";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail("cannot create the session folder: " + error.message());
  if (auto s = write_session(folder / "2026-12-17T10-00-00-000Z_sess-resume.jsonl", project); !s) return s;

  testing::PageDriver page(app, "main", "Orvendale");
  if (auto s = testing::sign_in_to_dev_services(page); !s) return s;
  if (auto s = page.click_text(".nav-item", "历史任务"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('[data-testid=history-row]')"); !s) return s;
  if (auto s = page.click_text("[data-testid=history-row] button", "继续"); !s) return s;
  testing::PageDriver slow(app, "main", "Orvendale", 120s);
  // If .task-scroll is absent, the optional chaining makes the whole expression undefined instead
  // of throwing, so the wait goes on.
  std::string const answered =
      "document.querySelector('.task-scroll')?.innerText.includes(" + testing::PageDriver::literal(kAnswer) + ")";
  // && binds tighter than ||: the wait ends when the composer and the final answer are both there,
  // or as soon as an alert appears. The alert then reaches the test in the collected data instead
  // of costing the full 120 seconds.
  if (auto s = slow.wait_for("document.querySelector('textarea.composer-input') && " + answered + " || "
                             "document.querySelector('.task-scroll [role=alert]')",
                             120s);
      !s) {
    return s;
  }
  // The timeline in order: what each entry is and says.
  auto shown = page.eval(R"js(
    const scroll = document.querySelector('.task-scroll');
    const composer = document.querySelector('textarea.composer-input');
    return {
      text: scroll.innerText,
      users: [...scroll.querySelectorAll('.task-user .bubble')].map((el) => el.textContent),
      tools: [...scroll.querySelectorAll('.task-tool-entry')].map((el) => el.textContent),
      alert: scroll.querySelector('[role=alert]')?.textContent ?? null,
      composerAfter: !!(composer && (scroll.compareDocumentPosition(composer) & Node.DOCUMENT_POSITION_FOLLOWING)),
    };)js");
  if (!shown) return fail(shown.error());
  {
    std::lock_guard lock(outcome.mutex);
    outcome.shown = *shown;
  }
  return page.screenshot(artifacts / "resumed-with-transcript.png");
}

TEST(TaskResume, AContinuedTaskShowsItsTranscriptBeforeTheComposer) {
  auto program = testing::RealProgram::start("task-resume");
  ASSERT_TRUE(program) << program.error();
  fs::path const project = (*program)->home().path() / "季度报告";
  (*program)->home().write("季度报告/notes.txt", "季度草稿\n");
  fs::path const artifacts = (*program)->artifacts();

  ResumeOutcome outcome;
  Status const walked = (*program)->run("task_resume_test", 240s, [&](AppHandle& app) {
    return drive(app, project, artifacts, outcome);
  });
  // This has to stop the test on failure: after an early return from drive, shown may still be
  // null and could not be indexed by key below.
  ASSERT_TRUE(walked) << walked.error();

  std::lock_guard lock(outcome.mutex);
  Json const& shown = outcome.shown;
  EXPECT_TRUE(shown["alert"].is_null()) << shown.dump();
  EXPECT_EQ(shown["users"], Json::array({kPrompt})) << shown.dump();
  // One entry is expected for the call and its result together. It is an ASSERT because the next
  // line reads element 0.
  ASSERT_EQ(shown["tools"].size(), 1u) << shown.dump();
  EXPECT_NE(shown["tools"][0].get<std::string>().find("notes.txt"), std::string::npos) << shown.dump();
  std::string const text = shown["text"];
  auto const prompt_at = text.find(kPrompt);
  auto const first_at = text.find("我先读一下。");
  auto const answer_at = text.find(kAnswer);
  // Only the last position needs a check against npos. npos is the largest size_t, so a missing
  // first sentence would fail first_at < answer_at, and a missing prompt would fail prompt_at <
  // first_at.
  ASSERT_NE(answer_at, std::string::npos) << text;
  EXPECT_LT(prompt_at, first_at) << text;
  EXPECT_LT(first_at, answer_at) << text;
  // The FOLLOWING bit is set when the composer comes after the scroll area in document order, and
  // also when it lies inside it.
  EXPECT_TRUE(shown["composerAfter"].get<bool>()) << shown.dump();
}

}  // namespace
}  // namespace orv
