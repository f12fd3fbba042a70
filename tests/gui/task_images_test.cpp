// The real program under Xvfb against the dev services on loopback, with the real agent runtime: a task in a
// project folder answers a first message; then a picture is attached to its composer and sent with a second
// one. After a reload of the page the task is continued from the task history: it shows ready on the runtime
// that is still running, and the picture it was sent shows again above its timeline, read back from the
// recovery folder. Screenshots are kept in gui-artifacts/
// beside the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/app_paths.h"
#include "tests/gui/dev_walks.h"
#include "tests/gui/page_driver.h"
#include "tests/gui/real_program.h"
#include "tools/dev-services/model_gateway.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kFirst[] = "读取文件 notes.txt，告诉我里面写了什么";
constexpr char kSecond[] = "这张图是什么颜色";
// A 1 x 1 red PNG.
constexpr char kRedPixel[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

struct TaskImagesOutcome {
  std::mutex mutex;
  std::string history;               // the durable image history before the reload
  std::vector<std::string> restored;  // the sources of the earlier pictures after the reload
};

// Waits until the task has answered `answers` messages and is idle again.
Status wait_settled(testing::PageDriver& page, int answers) {
  Status settled = page.wait_for("document.querySelectorAll('.task-answer').length >= " + std::to_string(answers) +
                                     " && document.querySelector('.task-header [data-testid=task-phase]')"
                                     "?.textContent === '就绪'",
                                 120s);
  if (settled) return settled;
  auto shown = page.eval(
      "return [...document.querySelectorAll('.task-error, .task-exit, .task-delivery, [role=alert]')].map((e) => "
      "e.textContent).join(' | ');");
  return fail(settled.error() + " (shown: " + shown.value_or(Json("")).dump() + ")");
}

Status drive(AppHandle& app, fs::path const& project, fs::path const& artifacts, TaskImagesOutcome& outcome) {
  testing::PageDriver page(app, "main", "Orvendale");
  if (auto s = testing::sign_in_to_dev_services(page); !s) return s;

  if (auto s = testing::start_task(page, project, kFirst); !s) return s;
  if (auto s = wait_settled(page, 1); !s) return s;

  // A picture picked in the task's composer (the file input, as a file chooser fills it), then sent.
  auto attached = page.eval(std::string(R"js(
    const input = document.querySelector('.task-panel [data-testid=task-image-input]');
    const bytes = Uint8Array.from(atob()js") + testing::PageDriver::literal(kRedPixel) + R"js(), (c) => c.charCodeAt(0));
    const files = new DataTransfer();
    files.items.add(new File([bytes], 'red.png', { type: 'image/png' }));
    input.files = files.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
    return true;)js");
  if (!attached) return fail("attach: " + attached.error());
  if (auto s = page.wait_for("document.querySelector('.task-panel .attachment img')"); !s) return s;
  if (auto s = page.type(".task-panel textarea[aria-label=任务消息]", kSecond); !s) return s;
  if (auto s = page.click(".task-panel button.send[aria-label=发送]"); !s) return s;
  if (auto s = wait_settled(page, 2); !s) return s;
  std::this_thread::sleep_for(500ms);
  if (auto s = page.screenshot(artifacts / "task-sent-picture.png"); !s) return s;

  // The message's references are in the durable state (saved half a second after the change).
  if (auto s = page.wait_for("await (async () => { const s = await window.__ORVENDALE__.invoke("
                             "'durable_workspace_state_load'); return !!s.values["
                             "'orvendale-generated-image-history-v1']?.includes('orvendale-recovery-image:'); })()",
                             30s);
      !s) {
    return s;
  }
  auto history = page.eval("return (await window.__ORVENDALE__.invoke('durable_workspace_state_load'))"
                           ".values['orvendale-generated-image-history-v1'] ?? '';");

  // The page starts again; the task is continued from the history page.
  if (auto reload = page.eval("window.__oldDocument = true; location.reload(); return true;"); !reload) {
    return fail(reload.error());
  }
  if (auto s = page.wait_for("!window.__oldDocument && document.querySelector('.nav-item')", 60s); !s) return s;
  if (auto s = page.click_text(".nav-item", "历史任务"); !s) return s;
  std::string const row = "[...document.querySelectorAll('[data-testid=history-row]')].find((r) => "
                          "r.textContent.includes(" + testing::PageDriver::literal(kFirst) + "))";
  if (auto s = page.wait_for(row, 60s); !s) return s;
  if (auto s = page.eval("const row = " + row + ";\n"
                         "[...row.querySelectorAll('button')].find((b) => b.textContent.includes('继续')).click();"
                         " return true;");
      !s) {
    return fail("continue: " + s.error());
  }
  if (auto s = page.wait_for("document.querySelector('[data-testid=task-earlier] [data-testid=earlier-image]')", 60s);
      !s) {
    auto shown = page.text_of("[data-testid=task-earlier]");
    return fail(s.error() + " (shown: " + shown.value_or("") + ")");
  }
  // The runtime outlived the page, so the core kept it and nothing announced it again: the task is ready all
  // the same.
  std::string const badge = ".task-header [data-testid=task-phase]";
  if (auto s = page.wait_for("document.querySelector('" + badge + "')?.textContent === '就绪'", 30s); !s) {
    auto shown = page.text_of(badge);
    return fail(s.error() + " (badge: " + shown.value_or("") + ")");
  }
  std::this_thread::sleep_for(500ms);
  if (auto s = page.screenshot(artifacts / "task-picture-after-reload.png"); !s) return s;
  auto restored = page.eval("return [...document.querySelectorAll('[data-testid=earlier-image]')].map((i) => i.src);");

  std::lock_guard lock(outcome.mutex);
  outcome.history = history && history->is_string() ? history->get<std::string>() : "";
  if (restored && restored->is_array()) {
    for (auto const& src : *restored) outcome.restored.push_back(src.is_string() ? src.get<std::string>() : "");
  }
  return ok();
}

TEST(TaskImages, APictureSentToATaskShowsAgainAfterAReload) {
  fs::path const runtime = resource_dir_of_executable() / "pi-runtime" / "pi-sdk-runtime.mjs";
  ASSERT_TRUE(fs::exists(runtime)) << runtime;
  ASSERT_TRUE(fs::exists(resource_dir_of_executable() / "pi-runtime" / "node_modules"))
      << "the runtime's packages are not installed (scripts/setup)";

  auto program = testing::RealProgram::start("task-images");
  ASSERT_TRUE(program) << program.error();
  fs::path const project = (*program)->home().path() / "项目";
  (*program)->home().write("项目/notes.txt", "项目暗号是青松\n");

  TaskImagesOutcome outcome;
  fs::path data;
  Status const walked = (*program)->run("task_images_test", 280s, [&](AppHandle& app) {
    data = app.app_data_dir();
    return drive(app, project, (*program)->artifacts(), outcome);
  });
  ASSERT_TRUE(walked) << walked.error();

  std::lock_guard lock(outcome.mutex);
  EXPECT_NE(outcome.history.find(kSecond), std::string::npos) << outcome.history;
  ASSERT_EQ(outcome.restored.size(), 1u);
  EXPECT_EQ(outcome.restored[0], std::string("data:image/png;base64,") + kRedPixel);
  // One recovery file: the draft's, handed to the message rather than copied.
  std::vector<fs::path> files;
  for (auto const& entry : fs::directory_iterator(data / "recovery-images")) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".png");
}

}  // namespace
}  // namespace orv
