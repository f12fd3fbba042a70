// The real program under Xvfb against the dev services, with the real agent runtime, its computer-use extension
// and paneferry (found beside the program): the model gateway is scripted to call "list_windows", then "look" at
// paneferry's test application, then "act" to press its "Press me" button. The test application reports the
// click on its standard output, and the task timeline shows the look's picture as a thumbnail. Screenshots are
// kept in gui-artifacts/computer-use-task/.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "agent_runtime/runtime_paths.h"
#include "host/app_paths.h"
#include "support/process.h"
#include "tests/gui/dev_walks.h"
#include "tests/gui/page_driver.h"
#include "tests/gui/real_program.h"
#include "tools/dev-services/model_gateway.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kComputerUseAppTitle[] = "Orvendale Computer Use";

// The test application's standard output, read on a thread of its own.
class ComputerUseTestApp {
 public:
  static Result<std::unique_ptr<ComputerUseTestApp>> start() {
    // The build names the test application in the test's environment.
    char const* testapp = std::getenv("PANEFERRY_TESTAPP");
    if (testapp == nullptr || *testapp == '\0') return fail("PANEFERRY_TESTAPP is not set");
    SpawnOptions options;
    options.executable = testapp;
    options.arguments = {"--title", kComputerUseAppTitle};
    options.stdin_mode = StdioMode::Null;
    options.stderr_mode = StdioMode::Null;
    auto child = Child::spawn(options);
    if (!child) return fail(child.error());
    std::unique_ptr<ComputerUseTestApp> app(new ComputerUseTestApp(std::move(*child)));
    app->reader_ = std::thread([raw = app.get()] { raw->read(); });
    return app;
  }

  ~ComputerUseTestApp() {
    (void)child_.kill_group();
    (void)child_.wait_for(5s);
    if (reader_.joinable()) reader_.join();
  }

  std::string output() {
    std::lock_guard lock(mutex_);
    return output_;
  }

  // Waits until the output holds `text`.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return output().find(text) != std::string::npos;
  }

 private:
  explicit ComputerUseTestApp(Child child) : child_(std::move(child)), stdout_(child_.take_stdout()) {}

  void read() {
    char chunk[1024];
    for (;;) {
      ssize_t const n = ::read(stdout_.get(), chunk, sizeof chunk);
      if (n <= 0) return;
      std::lock_guard lock(mutex_);
      output_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  Child child_;
  UniqueFd stdout_;
  std::thread reader_;
  std::mutex mutex_;
  std::string output_;
};

void script_tool_call(dev_services::ModelGateway& gateway, std::string name, Json arguments) {
  dev_services::GatewayScript script;
  dev_services::GatewayAnswer answer;
  answer.tool_call = dev_services::GatewayAnswer::ToolCall{std::move(name), std::move(arguments)};
  script.answer = std::move(answer);
  gateway.script(std::move(script));
}

// Waits until the tool card of `name` has finished and the task is idle; the tool's output text, or a failure
// naming what the card shows.
Result<std::string> finished_tool_output(testing::PageDriver& page, std::string const& name) {
  std::string const card = ".task-tool[data-tool=" + name + "]";
  Status settled = page.wait_for("document.querySelector('" + card + ":not(.task-tool-running)') && "
                                 "document.querySelector('.task-header [data-testid=task-phase]')?.textContent === '就绪'",
                                 120s);
  auto output = page.eval("return document.querySelector('" + card + " .task-tool-output')?.textContent ?? '';");
  std::string const text = output && output->is_string() ? output->get<std::string>() : "";
  if (!settled) {
    auto shown = page.eval(
        "return [...document.querySelectorAll('.task-error, .task-exit, .task-tool')].map((e) => e.textContent).join(' | ');");
    return fail(settled.error() + " (shown: " + shown.value_or(Json("")).dump() + ")");
  }
  auto failed = page.eval("return !!document.querySelector('" + card + ".task-tool-error');");
  if (failed && *failed == Json(true)) return fail(name + " failed: " + text);
  return text;
}

Status send_task_message(testing::PageDriver& page, std::string_view text) {
  if (auto s = page.type(".task-panel textarea[aria-label=任务消息]", text); !s) return s;
  if (auto s = page.wait_for("!document.querySelector('.task-panel button.send[aria-label=发送]')?.disabled"); !s) return s;
  return page.click(".task-panel button.send[aria-label=发送]");
}

// The first outline node (depth first) for which `match` holds.
Json const* find_outline_node(Json const& node, std::function<bool(Json const&)> const& match) {
  if (!node.is_object()) return nullptr;
  if (match(node)) return &node;
  if (auto const children = node.find("children"); children != node.end() && children->is_array()) {
    for (auto const& child : *children) {
      if (auto const* found = find_outline_node(child, match)) return found;
    }
  }
  return nullptr;
}

Status drive_computer_use(AppHandle& app, testing::RealProgram& program, fs::path const& project) {
  testing::PageDriver page(app, "main", "Orvendale");
  auto& gateway = program.services().model_gateway();
  if (auto s = testing::sign_in_to_dev_services(page); !s) return s;

  // A task in the project folder whose first message makes the model list the windows.
  script_tool_call(gateway, "list_windows", Json::object());
  if (auto s = testing::start_task(page, project, "列出桌面上的窗口"); !s) return s;

  auto listed = finished_tool_output(page, "list_windows");
  if (!listed) return fail(listed.error());
  auto listing = parse_json(*listed);
  if (!listing) return fail("the window list is not JSON: " + *listed);
  std::string root_ref;
  for (auto const& root : (*listing).value("roots", Json::array())) {
    if (root.value("title", "") == kComputerUseAppTitle) root_ref = root.value("rootRef", "");
  }
  if (root_ref.empty()) return fail("the test application is not listed: " + *listed);

  // A look at the test application: its picture shows as a thumbnail under the tool call.
  script_tool_call(gateway, "look", Json{{"rootRef", root_ref}});
  if (auto s = send_task_message(page, "看一下测试程序的窗口"); !s) return s;
  auto looked = finished_tool_output(page, "look");
  if (!looked) return fail(looked.error());
  if (auto s = page.wait_for("[...document.querySelectorAll('.task-tool-entry [data-testid=task-tool-image]')]"
                             ".some((img) => img.complete && img.naturalWidth > 0)");
      !s) {
    return fail("no thumbnail of the look: " + s.error());
  }
  if (auto s = page.screenshot(program.artifacts() / "look-thumbnail.png"); !s) return s;
  auto const first_line = looked->substr(0, looked->find('\n'));
  auto look = parse_json(first_line);
  if (!look) return fail("the look's text is not JSON: " + first_line);
  std::string const look_id = look->value("lookId", "");
  Json const outline = look->value("outline", Json::object());
  Json const* button = find_outline_node(outline, [](Json const& node) {
    return node.value("identifier", "") == "press-me" || node.value("title", "") == "Press me";
  });
  if (look_id.empty() || button == nullptr) return fail("no button in the look: " + first_line);

  // Pressing the button.
  script_tool_call(gateway, "act",
                   Json{{"lookId", look_id}, {"action", "press"}, {"target", Json{{"ref", button->value("ref", "")}}}});
  if (auto s = send_task_message(page, "按下 Press me 按钮"); !s) return s;
  auto acted = finished_tool_output(page, "act");
  if (!acted) return fail(acted.error());
  if (auto s = page.screenshot(program.artifacts() / "act-press.png"); !s) return s;

  if (auto s = page.click_text(".task-header button", "关闭任务"); !s) return s;
  return page.wait_for("document.querySelector('.task-new') && !document.querySelector('.task-list-item')", 30s);
}

TEST(ComputerUseTask, AnAgentTaskSeesAndPressesAButtonOfAnotherWindow) {
  ASSERT_TRUE(fs::exists(resource_dir_of_executable() / "pi-runtime" / "node_modules" / "@kestrine" / "pi-computer-use"))
      << "the runtime's packages are not installed (scripts/setup)";
  ASSERT_TRUE(fs::exists(resource_dir_of_executable().parent_path() / std::string(kComputerUseHelperName)))
      << "paneferry is not built beside the program";

  auto program = testing::RealProgram::start("computer-use-task");
  ASSERT_TRUE(program) << program.error();
  fs::path const project = (*program)->home().path() / "project";
  (*program)->home().write("project/README.md", "computer use\n");

  // Started after the program's private folders are set, so that both use the same accessibility bus.
  auto test_app = ComputerUseTestApp::start();
  ASSERT_TRUE(test_app) << test_app.error();
  ASSERT_TRUE((*test_app)->wait_for_output("geometry press-me ", 60s)) << (*test_app)->output();

  Status const walked = (*program)->run("computer_use_task_test", 280s, [&](AppHandle& app) {
    return drive_computer_use(app, **program, project);
  });
  ASSERT_TRUE(walked) << walked.error();
  EXPECT_TRUE((*test_app)->wait_for_output("clicked press-me", 10s)) << (*test_app)->output();

  // Each tool call came from a scripted model answer that the runtime carried out.
  auto requests = (*program)->services().model_gateway().requests();
  EXPECT_GE(requests.size(), 6u);
}

}  // namespace
}  // namespace orv
