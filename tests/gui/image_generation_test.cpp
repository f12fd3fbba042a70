// The real program under Xvfb against the dev services (the model gateway's images route stands in for the
// image gateway): signed in with the demo account, a chat in the "图片" mode asks for an image; the image
// shows in the timeline and in the gallery, and after a reload of the page the gallery still has it. The
// interface's image history reaches the core, which writes the thread's session file, so the thread shows on
// the task history page. Screenshots are kept in gui-artifacts/ beside the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "images/image_generation.h"
#include "support/json.h"
#include "tests/gui/page_driver.h"
#include "tests/gui/real_program.h"
#include "tests/support/temp_dir.h"
#include "tools/dev-services/account_service.h"
#include "tools/dev-services/model_gateway.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kPrompt[] = "一只戴草帽的橘猫，水彩风格";

struct Outcome {
  std::mutex mutex;
  std::string timeline_src;  // the start of the timeline image's data URL
  int gallery_images = 0;
  int gallery_images_after_reload = 0;
  std::string history;  // the durable image history as the page holds it after the reload
};

Status fail_with_page_error(testing::PageDriver& page, Status status) {
  auto error = page.text_of(".image-turn .answer-error");
  return fail(status.error() + (error && !error->empty() ? " (image error: " + *error + ")" : ""));
}

Status open_gallery(testing::PageDriver& page) {
  if (auto s = page.click_text(".chat-header button", "图库"); !s) return s;
  return page.wait_for("document.querySelector('[data-testid=gallery-image]')", 60s);
}

// Signs in with the demo account and asks for an image in the chat; the image or the page's error.
Status generate_in_chat(testing::PageDriver& page) {
  if (auto s = page.wait_for("document.querySelector('.nav-item') && window.__ORVENDALE__", 60s); !s) return s;
  // Signed in through the core, then the page starts again and reads the account.
  auto login = page.eval(std::string("await window.__ORVENDALE__.invoke('provider_login_password', { input: {") +
                         " username: " + testing::PageDriver::literal(dev_services::kDemoUsername) +
                         ", password: " + testing::PageDriver::literal(dev_services::kDemoPassword) +
                         ", deviceUuid: 'gui-image-device', rememberPassword: false } });" +
                         " window.__oldDocument = true; location.reload(); return true;");
  if (!login) return fail("login: " + login.error());
  if (auto s = page.wait_for("!window.__oldDocument && document.querySelector('textarea.composer-input')", 60s); !s) return s;

  if (auto s = page.click_text("button.chip", "图片"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('[data-testid=reference-count]')"); !s) return s;
  if (auto s = page.type("textarea.composer-input", kPrompt); !s) return s;
  if (auto s = page.click("button.send"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('[data-testid=generated-image]') || "
                             "document.querySelector('.image-turn .answer-error')",
                             90s);
      !s) {
    return fail_with_page_error(page, s);
  }
  if (auto s = page.wait_for("document.querySelector('[data-testid=generated-image]')", 1s); !s) {
    return fail_with_page_error(page, s);
  }
  return ok();
}

Status drive(AppHandle& app, fs::path const& artifacts, Outcome& outcome) {
  testing::PageDriver page(app, "main", "Orvendale");
  if (auto s = generate_in_chat(page); !s) return s;
  auto src = page.eval("return document.querySelector('[data-testid=generated-image]').src.slice(0, 40);");
  std::this_thread::sleep_for(500ms);
  if (auto s = page.screenshot(artifacts / "chat-image.png"); !s) return s;

  if (auto s = open_gallery(page); !s) return s;
  auto count = page.eval("return document.querySelectorAll('[data-testid=gallery-image]').length;");
  std::this_thread::sleep_for(500ms);
  if (auto s = page.screenshot(artifacts / "gallery.png"); !s) return s;

  // The history is saved half a second after its change; then the page starts again.
  if (auto s = page.wait_for("await (async () => { const s = await window.__ORVENDALE__.invoke("
                             "'durable_workspace_state_load'); return !!s.values["
                             "'orvendale-generated-image-history-v1']?.includes('imagePath'); })()",
                             30s);
      !s) {
    return s;
  }
  if (auto reload = page.eval("window.__oldDocument = true; location.reload(); return true;"); !reload) return fail(reload.error());
  if (auto s = page.wait_for("!window.__oldDocument && document.querySelector('textarea.composer-input')", 60s); !s) return s;
  if (auto s = open_gallery(page); !s) return s;
  auto after = page.eval("return document.querySelectorAll('[data-testid=gallery-image]').length;");
  auto history = page.eval("return (await window.__ORVENDALE__.invoke('durable_workspace_state_load'))"
                           ".values['orvendale-generated-image-history-v1'] ?? '';");
  std::this_thread::sleep_for(500ms);
  if (auto s = page.screenshot(artifacts / "gallery-after-reload.png"); !s) return s;

  // The image thread is a task of the history list: the core wrote its session file from the history.
  if (auto s = page.click_text(".nav-item", "历史任务"); !s) return s;
  if (auto s = page.wait_for("[...document.querySelectorAll('[data-testid=history-row]')].some((row) => "
                             "row.textContent.includes(" + testing::PageDriver::literal(kPrompt) + "))");
      !s) {
    return s;
  }
  std::this_thread::sleep_for(500ms);
  if (auto s = page.screenshot(artifacts / "history.png"); !s) return s;

  std::lock_guard lock(outcome.mutex);
  outcome.timeline_src = src && src->is_string() ? src->get<std::string>() : "";
  outcome.gallery_images = count && count->is_number() ? count->get<int>() : -1;
  outcome.gallery_images_after_reload = after && after->is_number() ? after->get<int>() : -1;
  outcome.history = history && history->is_string() ? history->get<std::string>() : "";
  return ok();
}

std::string read_text(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ImageGeneration, AnImageFromTheChatShowsInTheTimelineAndStaysInTheGalleryAfterAReload) {
  auto program = testing::RealProgram::start("image-generation");
  ASSERT_TRUE(program) << program.error();
  set_image_gateway_settings_for_testing(ImageGatewaySettings{.base_url = (*program)->services().model_gateway_base_url()});

  Outcome outcome;
  fs::path data;
  Status const walked = (*program)->run("image_generation_test", 280s, [&](AppHandle& app) {
    data = app.app_data_dir();
    return drive(app, (*program)->artifacts(), outcome);
  });
  set_image_gateway_settings_for_testing(std::nullopt);
  ASSERT_TRUE(walked) << walked.error();

  std::lock_guard lock(outcome.mutex);
  EXPECT_EQ(outcome.timeline_src.rfind("data:image/png;base64,", 0), 0u) << outcome.timeline_src;
  EXPECT_EQ(outcome.gallery_images, 1);
  EXPECT_EQ(outcome.gallery_images_after_reload, 1);

  // The one request reached the images route with the prompt.
  std::vector<std::string> prompts;
  for (auto const& request : (*program)->services().model_gateway().requests()) {
    if (request.path.ends_with("/images/generations")) prompts.push_back(request.body);
  }
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_NE(prompts[0].find(kPrompt), std::string::npos);

  // The image file, and the thread's session file that the core wrote from the history.
  auto history = parse_json(outcome.history);
  ASSERT_TRUE(history && history->is_object() && history->size() == 1) << outcome.history;
  std::string const thread = history->begin().key();
  std::size_t images = 0;
  for (auto const& entry : fs::directory_iterator(data / "generated-images")) images += entry.path().extension() == ".png";
  EXPECT_EQ(images, 1u);
  std::vector<fs::path> sessions;
  std::string files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(data, error), end; !error && it != end; it.increment(error)) {
    files += it->path().string() + "\n";
    if (it->path().filename().string().ends_with("_" + thread + ".jsonl")) sessions.push_back(it->path());
  }
  ASSERT_EQ(sessions.size(), 1u) << "no session file for " << thread << " among\n" << files << outcome.history;
  std::string const session = read_text(sessions[0]);
  EXPECT_NE(session.find("\"session_info\""), std::string::npos) << session;
  EXPECT_NE(session.find(kPrompt), std::string::npos) << session;
}


// The walk across a restart: each run of the program is a process of its own (GTK runs once per process), on
// the one data folder the first run leaves. The variables name the run and the folder.
constexpr char kRestartRunVariable[] = "ORV_IMAGE_RESTART_RUN";
constexpr char kRestartHomeVariable[] = "ORV_IMAGE_RESTART_HOME";
constexpr char kRestartTest[] = "ImageGeneration.AnImageConversationIsListedAndShowsItsImageAfterARestart";

// Waits until the history row of the prompt's thread shows; what the row says and offers.
Result<Json> history_row(testing::PageDriver& page) {
  if (auto s = page.click_text(".nav-item", "历史任务"); !s) return fail(s.error());
  std::string const row = "[...document.querySelectorAll('[data-testid=history-row]')].find((row) => "
                          "row.querySelector('.history-name')?.textContent.includes(" +
                          testing::PageDriver::literal(kPrompt) + "))";
  if (auto s = page.wait_for(row, 60s); !s) return fail(s.error());
  auto shown = page.eval("const row = " + row +
                         ";\nreturn { kind: row.dataset.kind, label: row.querySelector('.history-kind')?.textContent ?? '', "
                         "buttons: [...row.querySelectorAll('button')].map((b) => b.textContent.trim()) };");
  if (!shown) return fail(shown.error());
  return *shown;
}

// The first run: the image is made, and the image history and the conversation list are stored.
Status drive_first_run(AppHandle& app) {
  testing::PageDriver page(app, "main", "Orvendale");
  if (auto s = generate_in_chat(page); !s) return s;
  if (auto s = page.wait_for("await (async () => { const v = (await window.__ORVENDALE__.invoke("
                             "'durable_workspace_state_load')).values;"
                             " const history = v['orvendale-generated-image-history-v1'];"
                             " const conversations = v['orvendale-local-conversations-v1'] ?? '';"
                             " if (!history?.includes('imagePath')) return false;"
                             " return Object.keys(JSON.parse(history)).every((t) => conversations.includes(t)); })()",
                             60s);
      !s) {
    return s;
  }
  // The thread's session file is written by then: the history lists it.
  auto row = history_row(page);
  return row ? ok() : fail(row.error());
}

// The run after the restart: the conversation is listed, shows its image, and the history offers to open it.
Status drive_run_again(AppHandle& app, fs::path const& artifacts, Json& seen) {
  testing::PageDriver page(app, "main", "Orvendale");
  if (auto s = page.wait_for("document.querySelector('textarea.composer-input')", 60s); !s) return s;
  std::string const item = "[...document.querySelectorAll('.conversation-item')].find((item) => "
                           "item.querySelector('.conversation-title')?.textContent.includes(" +
                           testing::PageDriver::literal(std::string(kPrompt).substr(0, 12)) + "))";
  if (auto s = page.wait_for(item, 60s); !s) {
    auto listed = page.eval("return [...document.querySelectorAll('.conversation-title')].map((t) => t.textContent);");
    return fail(s.error() + "; listed: " + (listed ? listed->dump() : listed.error()));
  }
  if (auto clicked = page.eval(item + ".querySelector('.conversation-open').click(); return true;"); !clicked) {
    return fail(clicked.error());
  }
  if (auto s = page.wait_for("document.querySelector('[data-testid=generated-image]')?.src.startsWith('data:image/png;base64,') "
                             "&& document.querySelector('[data-testid=generated-image]').naturalWidth > 0",
                             60s);
      !s) {
    return s;
  }
  if (auto s = page.screenshot(artifacts / "chat-after-restart.png"); !s) return s;
  auto row = history_row(page);
  if (!row) return fail(row.error());
  seen = *row;
  return page.screenshot(artifacts / "history-after-restart.png");
}

TEST(ImageGeneration, AnImageConversationIsListedAndShowsItsImageAfterARestart) {
  char const* run = std::getenv(kRestartRunVariable);
  char const* home = std::getenv(kRestartHomeVariable);
  if (run == nullptr || home == nullptr) {
    testing::TempDir shared;
    auto first = testing::run_test_in_own_process(kRestartTest, {{kRestartRunVariable, "first"}, {kRestartHomeVariable, shared.path()}}, 200s);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(*first, 0) << "the first run failed (its output is above)";
    auto again = testing::run_test_in_own_process(kRestartTest, {{kRestartRunVariable, "again"}, {kRestartHomeVariable, shared.path()}}, 200s);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, 0) << "the run after the restart failed (its output is above)";
    return;
  }

  auto program = testing::RealProgram::start(std::string("image-restart-") + run, home);
  ASSERT_TRUE(program) << program.error();
  if (std::string_view(run) == "first") {
    set_image_gateway_settings_for_testing(ImageGatewaySettings{.base_url = (*program)->services().model_gateway_base_url()});
    Status const walked = (*program)->run("image_generation_test", 180s, drive_first_run);
    set_image_gateway_settings_for_testing(std::nullopt);
    ASSERT_TRUE(walked) << walked.error();
    return;
  }
  Json seen;
  Status const walked = (*program)->run("image_generation_test", 180s, [&](AppHandle& app) {
    return drive_run_again(app, (*program)->artifacts(), seen);
  });
  ASSERT_TRUE(walked) << walked.error();
  // The thread is an image conversation: opened in the chat, never resumed as a task.
  EXPECT_EQ(seen.value("kind", ""), "conversation") << seen.dump();
  EXPECT_EQ(seen.value("label", ""), "图片对话") << seen.dump();
  std::vector<std::string> const buttons = seen.value("buttons", std::vector<std::string>{});
  EXPECT_NE(std::find(buttons.begin(), buttons.end(), "打开对话"), buttons.end()) << seen.dump();
  EXPECT_EQ(std::find(buttons.begin(), buttons.end(), "继续"), buttons.end()) << seen.dump();
  // No image was asked for again: the one shown is the stored one.
  for (auto const& request : (*program)->services().model_gateway().requests()) {
    EXPECT_FALSE(request.path.ends_with("/images/generations")) << request.path;
  }
}

}  // namespace
}  // namespace orv
