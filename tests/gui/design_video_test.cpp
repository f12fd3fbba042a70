// The real program under Xvfb against the dev services' Ark and object-store stand-ins: in the design studio's
// video tab a local reference picture is uploaded, a video task is created with its presigned address and
// followed to "succeeded", and the finished video plays in the card's <video>. Screenshots are kept in
// gui-artifacts/design-video/.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "command/http_clients.h"
#include "media/ark_access.h"
#include "media/design_reference_upload.h"
#include "support/files.h"
#include "tests/gui/file_chooser_answer.h"
#include "tests/gui/page_driver.h"
#include "tests/gui/real_program.h"
#include "tools/dev-services/ark_service.h"
#include "tools/dev-services/object_store.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the running program through two walks in its design view: a reference picture that
// becomes a playable video, and a prompt that becomes an image whose copy lands on disk. Each test
// starts the program, lets DevArk redirect the settings to the local services, and passes run a
// callback that steps through the page with a PageDriver. The callback returns at its first failed
// step. What it measured goes into an outcome struct under a mutex, and the test body checks that
// struct once run has returned. DevArk has to be set up before run and live until it ends.
constexpr char kVideoPrompt[] = "灯塔的灯缓缓亮起，镜头从海面推近";

// A picture drawn in the page and handed to the reference picker's file input, as a chosen file would be.
constexpr char kChoosePicture[] = R"js(
  const canvas = document.createElement('canvas');
  canvas.width = 96;
  canvas.height = 64;
  const g = canvas.getContext('2d');
  g.fillStyle = '#5b7fa6'; g.fillRect(0, 0, 96, 64);
  g.fillStyle = '#f4f1ea'; g.fillRect(60, 14, 10, 40);
  const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
  const input = document.querySelector('[data-testid=video-references-file]');
  const chosen = new DataTransfer();
  chosen.items.add(new File([blob], '灯塔.png', { type: 'image/png' }));
  input.files = chosen.files;
  input.dispatchEvent(new Event('change', { bubbles: true }));
  return true;)js";

// Plays the finished video for a moment; what the element did.
constexpr char kPlay[] = R"js(
  const video = document.querySelector('[data-testid=video-player]');
  video.muted = true;
  const report = { src: video.currentSrc };
  try {
    await video.play();
    const start = Date.now();
    while (video.currentTime <= 0.2 && Date.now() - start < 8000) await new Promise((r) => setTimeout(r, 100));
    report.playedTo = video.currentTime;
    report.duration = video.duration;
  } catch (error) {
    report.playError = String(error);
  }
  report.mediaError = video.error ? video.error.code : 0;
  return report;)js";

// Carries results from the walk to the test body, and both sides take the mutex. The fields are
// filled together near the end of the walk, so an early return leaves them empty.
struct DesignVideoOutcome {
  std::mutex mutex;
  std::string task_status;
  std::string video_src;
  Json played;
};

// Each step waits for what the next one needs and returns the first failure as it stands. The test
// must therefore check the returned Status before it looks at the outcome.
Status drive(AppHandle& app, fs::path const& artifacts, DesignVideoOutcome& outcome) {
  testing::PageDriver page(app, "main", "Orvendale");
  if (auto s = page.wait_for("document.querySelector('.nav-item')", 60s); !s) return s;
  if (auto s = page.click_text(".nav-item", "设计"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('[data-testid=design]')"); !s) return s;
  if (auto s = page.click_text("[role=tab]", "视频"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('textarea[aria-label=视频描述]')"); !s) return s;
  if (auto s = page.type("textarea[aria-label=视频描述]", kVideoPrompt); !s) return s;
  if (auto chosen = page.eval(kChoosePicture); !chosen) return fail(chosen.error());
  // The change event only starts the page's own handling of the file. Pressing the button before
  // the reference shows could create a task without the picture.
  if (auto s = page.wait_for("document.querySelectorAll('.design-reference').length === 1"); !s) return s;
  if (auto s = page.click_text("button", "生成视频"); !s) return s;

  // The upload, then the task's card; the stand-in moves the task one step per query (every 5 s).
  if (auto s = page.wait_for("document.querySelector('[data-testid=video-task]') || "
                             "document.querySelector('[data-testid=video-error]')", 60s);
      !s) {
    return s;
  }
  // The wait above ends on a card or on an error, so this tells them apart. A text that can't be
  // read or is empty counts as no error.
  if (auto error = page.text_of("[data-testid=video-error]"); error && !error->empty()) {
    return fail("the task was not created: " + *error);
  }
  // The card alone does not show that the page marks the reference as uploaded, so its state is
  // waited for separately.
  if (auto s = page.wait_for("document.querySelector('.design-reference')?.dataset.state === 'done'"); !s) return s;
  (void)page.eval("document.querySelector('[data-testid=video-task]').scrollIntoView({ block: 'end' }); return true;");
  std::this_thread::sleep_for(500ms);
  if (auto s = page.screenshot(artifacts / "task-created.png"); !s) return s;
  // Failed and cancelled end the wait as well as succeeded, so a lost task does not use up the
  // whole limit. At one step every 5 s, 90 s leaves room for about 18 queries.
  if (auto s = page.wait_for("['succeeded', 'failed', 'cancelled'].includes(document.querySelector('[data-testid=video-task]')"
                             "?.dataset.status) || document.querySelector('[data-testid=video-task-error]')",
                             90s);
      !s) {
    return s;
  }
  if (auto error = page.text_of("[data-testid=video-task-error]"); error && !error->empty()) {
    return fail("a query failed: " + *error);
  }
  auto status = page.eval("return document.querySelector('[data-testid=video-task]').dataset.status;");
  if (!status) return fail(status.error());
  // readyState 2 means the frame at the current position is loaded. While no player exists, the
  // optional chaining yields undefined, the comparison is false and the wait goes on.
  if (auto s = page.wait_for("document.querySelector('[data-testid=video-player]')?.readyState >= 2", 60s); !s) {
    return s;
  }
  // A playback error does not fail this call: the script catches it and reports it as playError,
  // which the test body then checks with the whole report at hand.
  auto played = page.eval(kPlay);
  if (!played) return fail(played.error());
  // getAttribute gives the address as the page wrote it. If the read fails, an empty string is
  // stored below, which fails the prefix check in the test.
  auto src = page.eval("return document.querySelector('[data-testid=video-player]').getAttribute('src');");
  {
    // The lock covers only the copying and is released before the sleep and the screenshot.
    std::lock_guard lock(outcome.mutex);
    // A status that is not a string is kept as JSON text, for instance null as "null", so the
    // failed comparison shows what the page held.
    outcome.task_status = status->is_string() ? status->get<std::string>() : status->dump();
    outcome.played = *played;
    outcome.video_src = src && src->is_string() ? src->get<std::string>() : "";
  }
  (void)page.eval("document.querySelector('[data-testid=video-task]').scrollIntoView({ block: 'end' }); return true;");
  std::this_thread::sleep_for(800ms);
  return page.screenshot(artifacts / "video-succeeded.png");
}

// The design studio's settings pointed at the stand-ins of `program`'s services while it lives.
class DevArk {
 public:
  // Copies the current settings, replaces the fields that differ for this run and installs the
  // result as an override. The program's services must already be running, because their addresses
  // are read here.
  explicit DevArk(testing::RealProgram& program) {
    auto& services = program.services();
    // The design studio reaches the stand-ins of this run: the Ark API on its port, the object store through
    // CONNECT_TO under the dev bucket's name, trusting the CA the services made; no proxy on the way.
    ArkSettings ark = ark_settings();
    ark.base_url = services.ark_base_url();
    ark.image_endpoints.assign(std::begin(dev_services::kDevArkImageEndpoints), std::end(dev_services::kDevArkImageEndpoints));
    ark.video_endpoints.assign(std::begin(dev_services::kDevArkVideoEndpoints), std::end(dev_services::kDevArkVideoEndpoints));
    ark.credentials = std::string("ARK_API_KEY=") + dev_services::kDevArkApiKey + "\n";
    set_ark_settings_for_testing(ark);
    // The store settings take the CA as a file path, not as PEM text, so it is written into the
    // program's home first.
    fs::path const ca_file = program.home().path() / "dev-services-ca.pem";
    EXPECT_TRUE(write_file_atomic(ca_file, services.object_store_ca_pem()));
    ObjectStoreSettings store = object_store_settings();
    store.bucket = dev_services::kDevObjectStoreBucket;
    store.connect_to = services.object_store_connect_to();
    store.extra_ca_file = ca_file.string();
    // The stand-in checks the signature's shape, not its keys.
    store.credentials =
        "TOS_ACCESS_KEY_ID=AKLTguitestaccesskey00000000000000000000000000\n"
        "TOS_PTGHCG_UQKDLD_CNR=X9AhOWBvs0Awk8EycuD4FQvfcH9ec4HssVnrESBcdt6lXsayP7Cgn8AflvX=\n";
    services.object_store().add_key("AKLTguitestaccesskey00000000000000000000000000",
                                     "Z3VtJIHce5Ebo2KnfvP3AVvqvZ6hy4UsuOujQKZudh0mYekqY3Jem9PmqrT=");
    set_object_store_settings_for_testing(store);
    set_http_client_builder_for_testing([](HttpClientOptions options) {
      options.proxy = {};
      return HttpClient::build(std::move(options));
    });
    // The value is copied before unsetenv, since the pointer from getenv may not stay valid
    // afterwards. An empty variable still counts as set and is restored later; an unset one leaves
    // saved_key_ without a value.
    if (char const* value = std::getenv("ARK_API_KEY")) saved_key_ = value;
    unsetenv("ARK_API_KEY");
  }
  // Clears the overrides instead of restoring earlier ones, so two of these objects must not
  // overlap: the end of one would remove the settings of the other.
  ~DevArk() {
    set_http_client_builder_for_testing(nullptr);
    set_object_store_settings_for_testing(std::nullopt);
    set_ark_settings_for_testing(std::nullopt);
    if (saved_key_) setenv("ARK_API_KEY", saved_key_->c_str(), 1);
  }
  // A copy would clear the overrides in its own destructor while the first object still needs
  // them.
  DevArk(DevArk const&) = delete;
  DevArk& operator=(DevArk const&) = delete;

 private:
  std::optional<std::string> saved_key_;
};

TEST(DesignVideo, AReferenceIsUploadedAndTheTaskIsFollowedToAVideoThatPlays) {
  auto program = testing::RealProgram::start("design-video");
  ASSERT_TRUE(program) << program.error();
  auto& services = (*program)->services();
  // Declared after the program, so it is destroyed first and the overrides are gone before the
  // services they point at.
  DevArk const ark(**program);

  DesignVideoOutcome outcome;
  Status const walked = (*program)->run("design_video_test", 240s, [&](AppHandle& app) {
    return drive(app, (*program)->artifacts(), outcome);
  });

  // Nothing below means much after a broken walk, so the test stops here with the failing step's
  // message.
  ASSERT_TRUE(walked) << walked.error();

  // One picture went into the bucket, and the task named its presigned address.
  auto const puts = services.object_store().requests();
  // The list is not filtered by method, so a repeated upload or another recorded request would
  // fail this too. It also guards the puts[0] accesses below.
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(puts[0].status, 200);
  // Only the folder and the extension are fixed; the part between them is left open.
  EXPECT_TRUE(puts[0].path.starts_with("/orvendale/design-references/")) << puts[0].path;
  EXPECT_TRUE(puts[0].path.ends_with(".png")) << puts[0].path;
  EXPECT_EQ(puts[0].header("Content-Type").value_or(""), "image/png");

  // Keeps the body of the last POST. A body that is not JSON becomes null, which still counts as
  // created but then fails the size check on its content.
  std::optional<Json> created;
  int queries = 0;
  for (auto const& request : services.ark().requests()) {
    if (request.method == "POST") created = request.json().value_or(Json(nullptr));
    if (request.method == "GET" && request.path.find("/contents/generations/tasks/") != std::string::npos) ++queries;
  }
  ASSERT_TRUE(created.has_value());
  Json const& content = (*created)["content"];
  ASSERT_EQ(content.size(), 2u) << created->dump();
  EXPECT_EQ(content[0]["text"], kVideoPrompt);
  std::string const reference = content[1]["image_url"]["url"].get<std::string>();
  EXPECT_TRUE(reference.starts_with(std::string("https://") + dev_services::kDevObjectStoreBucket + puts[0].path + "?"))
      << reference;
  EXPECT_NE(reference.find("X-Tos-Signature="), std::string::npos);
  // The service advances the task one step per query, so a single query would not show that the
  // page keeps following it.
  EXPECT_GE(queries, 2);

  std::lock_guard lock(outcome.mutex);
  EXPECT_EQ(outcome.task_status, "succeeded");
  // The player must read from a loopback address, and the address must end in the extension, with
  // no query after it.
  EXPECT_TRUE(outcome.video_src.starts_with("http://127.0.0.1:")) << outcome.video_src;
  EXPECT_TRUE(outcome.video_src.ends_with(".webm")) << outcome.video_src;
  EXPECT_FALSE(outcome.played.contains("playError")) << outcome.played.dump();
  // The script reports 0 for no media error. The default of -1 makes a report without the field
  // fail.
  EXPECT_EQ(outcome.played.value("mediaError", -1), 0) << outcome.played.dump();
  // Uses the same limit as the play script, which polls for up to 8 s until the position passes
  // 0.2. A position of 0.25 passes; one stuck at 0 fails, and so does a missing field, which reads
  // as 0.0.
  EXPECT_GT(outcome.played.value("playedTo", 0.0), 0.2) << outcome.played.dump();
}


constexpr char kImagePrompt[] = "雨后的石板街，暖色路灯，电影感";
// Must match the suite and name of the test below, which hands this string over to have itself run
// again. Rename both together.
constexpr char kImageTest[] = "DesignVideo.ADesignImageShowsAtAUsableSizeAndItsCopyIsSavedAsAPng";
constexpr char kImageRunVariable[] = "ORV_DESIGN_IMAGE_RUN";

struct DesignImageOutcome {
  std::mutex mutex;
  // Width in CSS pixels as laid out on the page; -1 when the page did not return a number.
  double shown_width = 0;
  std::string note;  // what the save button said
};

// Generates the image, measures it, then saves a copy through the native folder chooser. `answer`
// is handed to a main loop timer by address, so the caller must keep it alive beyond this
// function.
Status drive_image(AppHandle& app, fs::path const& artifacts, testing::FolderChooserAnswer& answer,
                   DesignImageOutcome& outcome) {
  testing::PageDriver page(app, "main", "Orvendale");
  if (auto s = page.wait_for("document.querySelector('.nav-item')", 60s); !s) return s;
  if (auto s = page.click_text(".nav-item", "设计"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('[data-testid=design]')"); !s) return s;
  if (auto s = page.click_text("[role=tab]", "画面"); !s) return s;
  if (auto s = page.wait_for("document.querySelector('textarea[aria-label=画面描述]')"); !s) return s;
  if (auto s = page.type("textarea[aria-label=画面描述]", kImagePrompt); !s) return s;
  if (auto s = page.click_text(".design-actions button", "生成"); !s) return s;
  // `complete` is also true for an image that failed to load, so naturalWidth must be above zero
  // as well. An error element ends the wait too and is read next.
  if (auto s = page.wait_for("(() => { const img = document.querySelector('[data-testid=image-result] img');"
                             " return (img?.complete && img.naturalWidth > 0) || document.querySelector('[data-testid=image-error]'); })()",
                             90s);
      !s) {
    return s;
  }
  if (auto error = page.text_of("[data-testid=image-error]"); error && !error->empty()) {
    return fail("the image was not made: " + *error);
  }
  auto width = page.eval("return document.querySelector('[data-testid=image-result] img').getBoundingClientRect().width;");
  if (!width) return fail(width.error());
  if (auto s = page.screenshot(artifacts / "image.png"); !s) return s;

  // Armed before the click, because the chooser opens in response to it. GLib calls the function
  // every 100 ms on the default main context until it returns false.
  g_timeout_add(100, testing::answer_save_chooser, &answer);
  if (auto s = page.click_text("[data-testid=image-result] button", "保存副本"); !s) return s;
  // Success and failure both end this wait. The text is not judged here; the test looks for the
  // saved path in it, so an alert's wording shows up in the failure message.
  if (auto s = page.wait_for("document.querySelector('.image-save [role=status], .image-save [role=alert]')", 90s); !s) {
    return s;
  }
  auto note = page.text_of(".image-save [role=status], .image-save [role=alert]");
  if (auto s = page.screenshot(artifacts / "saved.png"); !s) return s;
  std::lock_guard lock(outcome.mutex);
  outcome.shown_width = width->is_number() ? width->get<double>() : -1;
  outcome.note = note ? *note : note.error();
  return ok();
}

// The walk runs the program once more: in a process of its own, beside the video walk of this file.
TEST(DesignVideo, ADesignImageShowsAtAUsableSizeAndItsCopyIsSavedAsAPng) {
  // Without the variable this is the outer run: it starts the same test in a new process with the
  // variable set, checks the exit code and returns. The inner run finds the variable and goes on
  // to the walk.
  if (std::getenv(kImageRunVariable) == nullptr) {
    // The limit of 240 s lies above the 200 s given to the inner run, which leaves the inner one
    // room to report its own timeout.
    auto code = testing::run_test_in_own_process(kImageTest, {{kImageRunVariable, "1"}}, 240s);
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 0) << "the walk failed (its output is above)";
    return;
  }
  auto program = testing::RealProgram::start("design-image");
  ASSERT_TRUE(program) << program.error();
  DevArk const ark(**program);
  // Folder and file name are both non-ASCII, so the path has to survive the chooser, the write and
  // the note unchanged.
  fs::path const folder = (*program)->home().path() / "图片副本";
  fs::create_directories(folder);

  // Outlives the run: the chooser's answer is a source of the program's main loop.
  static testing::FolderChooserAnswer answer;
  answer.folder = folder.string();
  answer.file_name = "石板街.png";
  DesignImageOutcome outcome;
  Status const walked = (*program)->run("design_video_test", 200s, [&](AppHandle& app) {
    return drive_image(app, (*program)->artifacts(), answer, outcome);
  });
  ASSERT_TRUE(walked) << walked.error();

  std::lock_guard lock(outcome.mutex);
  // The -1 stored for an unreadable width fails here as well.
  EXPECT_GE(outcome.shown_width, 256.0);
  EXPECT_TRUE(answer.answered);
  fs::path const saved = folder / answer.file_name;
  EXPECT_NE(outcome.note.find(saved.string()), std::string::npos) << outcome.note;
  // Reading exactly 8 bytes sets the stream's fail state both when the file is missing and when it
  // is shorter, so the one check below covers both.
  std::ifstream in(saved, std::ios::binary);
  std::string magic(8, '\0');
  in.read(magic.data(), 8);
  ASSERT_TRUE(in) << "no file at " << saved << " (" << outcome.note << ")";
  // These are the 8 bytes that open every PNG file, so a copy saved in another format under a .png
  // name fails.
  EXPECT_EQ(magic, std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
}  // namespace orv
