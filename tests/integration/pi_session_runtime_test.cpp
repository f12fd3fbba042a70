// The session file that the real agent runtime writes, as the task history sees it: listed under its task id
// with the first prompt as its preview, renamed, and deleted with the commands the interface uses.

#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "accounts/session_credentials.h"
#include "agent_runtime/pi_runtime_host.h"
#include "agent_runtime/pi_runtime_state.h"
#include "agent_runtime/pi_task_close.h"
#include "host/headless_app.h"
#include "dispatch/command_dispatcher.h"
#include "shell/command_registration.h"
#include "support/files.h"
#include "support/json.h"
#include "tests/support/temp_dir.h"
#include "tools/dev-services/dev_services.h"
#include "workspace/pi_workspace.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kSessionTaskId[] = "task-history-1";
// Holds outer spaces, a line feed and a run of three spaces on purpose: the preview expected below
// has its ends trimmed and each inner run reduced to one space.
constexpr char kPrompt[] = "  整理一下\n本周的   笔记  ";

// Goes up from the running test program: <build>/tests/<program> leads to <build>, and from there
// to <build>/src/resources. The result depends on where the program lies, not on the working
// directory.
fs::path session_resource_dir() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "resources";
}

// Runs the registered commands against a headless app, local development services and the real
// runtime packages. Tests send commands through call() and follow the runtime through
// wait_for_event().
class PiSessionRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_directory(session_resource_dir() / "pi-runtime" / "node_modules" / "@mariozechner" / "pi-coding-agent"))
        << "the runtime's packages are missing: run npm ci in resources/pi-runtime (scripts/setup does)";
    // The services come first because the provider settings written below need the gateway's
    // address, and the session needs their demo key.
    auto started = dev_services::DevServices::start({});
    ASSERT_TRUE(started) << started.error();
    services_ = std::move(*started);
    // The runtimes keep their code cache in the test's folder, not the user's cache folder.
    if (char const* value = std::getenv("XDG_CACHE_HOME")) saved_cache_home_ = value;
    ::setenv("XDG_CACHE_HOME", (temp_.path() / "cache").c_str(), 1);
    temp_.write("project/readme.txt", "project\n");
    temp_.write("data/provider-settings.json", to_compact_json(Json{{"baseUrl", services_->model_gateway_base_url()}}));

    app_.emplace(HeadlessApp::Paths{temp_.path() / "data", temp_.path() / "logs", session_resource_dir()});
    auto session = std::make_shared<SessionCredentials>();
    ASSERT_TRUE(set_session_model_api_key(*session, services_->accounts().demo_model_api_key()));
    app_->state().manage(session);
    // The fixture shares ownership of both registries with the app, so TearDown can reap the very
    // processes that the commands started.
    app_->state().manage(state_);
    app_->state().manage(workspaces_);
    DispatcherOptions dispatch;
    register_all_commands(dispatch.handlers);
    // Each command runs on a thread of its own, so a test thread blocked in call() does not hold
    // up the work it waits for.
    dispatch.executor = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
    dispatcher_.emplace(*app_, std::move(dispatch));
  }

  void TearDown() override {
    // SetUp can stop at a failed assertion before the app exists, and TearDown still runs then.
    // Reaping here ends the runtimes before the services and the temporary folder are destroyed.
    if (app_) reap_pi_processes(*pi_runtime_host(*app_), *state_);
    if (saved_cache_home_) ::setenv("XDG_CACHE_HOME", saved_cache_home_->c_str(), 1);
    else ::unsetenv("XDG_CACHE_HOME");
  }

  // Turns the dispatcher's callback into a blocking call. A promise cannot be copied, so it is
  // held by a shared pointer, which keeps the callback copyable and the promise alive until the
  // answer arrives. It accepts one answer; setting a second would throw.
  Result<Json> call(std::string name, Json body) {
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto answer = promise->get_future();
    dispatcher_->handle({std::move(name), std::move(body), "main", "app://localhost"},
                        [promise](Result<Json> result) { promise->set_value(std::move(result)); });
    return answer.get();
  }

  // The first "pi-task-event" payload whose event has `type` (and, when given, the request id); waits 30 s.
  std::optional<Json> wait_for_event(std::string const& type, std::string const& request_id = "") {
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    while (true) {
      // Every round scans the whole list again, so an event recorded before this call is found
      // too. The scan comes before the deadline check, which gives one last look after the final
      // wait.
      for (auto const& event : app_->events()) {
        auto const pointer = Json::json_pointer("/payload/event");
        if (event.name != "pi-task-event" || !event.payload.contains(pointer)) continue;
        Json const& inner = event.payload[pointer];
        // value() throws on anything but an object, so the type is tested first.
        if (inner.is_object() && inner.value("type", "") == type &&
            (request_id.empty() || inner.value("requestId", "") == request_id)) {
          return inner;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      // The count is taken after the scan, so an event arriving in between would not end this
      // wait. The 200 ms cap makes sure the list is soon scanned again.
      app_->wait_for_events_beyond(app_->events().size(), std::min(deadline, std::chrono::steady_clock::now() + 200ms));
    }
  }

  std::optional<std::string> saved_cache_home_;
  testing::TempDir temp_;
  std::unique_ptr<dev_services::DevServices> services_;
  std::shared_ptr<PiRuntimeState> state_ = std::make_shared<PiRuntimeState>();
  std::shared_ptr<PiWorkspaceRegistry> workspaces_ = std::make_shared<PiWorkspaceRegistry>();
  std::optional<HeadlessApp> app_;
  // Built from app_ and declared after it, so it is destroyed first.
  std::optional<CommandDispatcher> dispatcher_;
};

TEST_F(PiSessionRuntimeTest, ListsRenamesAndDeletesTheRuntimesSessionFile) {
  ASSERT_EQ(call("pi_session_list", Json::object()), Json::array());

  fs::path const project = temp_.path() / "project";
  ASSERT_EQ(call("pi_task_create", Json{{"taskId", kSessionTaskId}, {"cwd", project.string()}, {"model", "gpt-5.2"}}), Json(nullptr));
  auto const ready = wait_for_event("runtime_ready");
  ASSERT_TRUE(ready);
  std::string const session_id = (*ready)["sessionId"];
  ASSERT_EQ(call("pi_task_prompt", Json{{"taskId", kSessionTaskId}, {"text", kPrompt}, {"requestId", "p-1"}}), Json(nullptr));
  // The request id ties the settled event to this prompt, not to some other turn.
  auto const settled = wait_for_event("agent_settled", "p-1");
  ASSERT_TRUE(settled);
  fs::path const session_file = (*settled)["sessionFile"].get<std::string>();
  // The task is closed before its file is read, so the comparison around the rename is about the
  // rename alone.
  ASSERT_EQ(call("pi_task_close", Json{{"taskId", kSessionTaskId}}), Json(nullptr));

  auto listed = call("pi_session_list", Json::object());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u) << *listed;
  Json const summary = (*listed)[0];
  EXPECT_EQ(summary["id"], kSessionTaskId);
  EXPECT_EQ(summary["sessionId"], session_id);
  EXPECT_EQ(summary["preview"], "整理一下 本周的 笔记");
  EXPECT_EQ(summary["name"], nullptr);
  // The listed folder has its symbolic links resolved, so the expected path must be canonical as
  // well.
  EXPECT_EQ(summary["cwd"], fs::canonical(project).string());
  EXPECT_EQ(summary["path"], session_file.string());
  EXPECT_GT(summary["updatedAt"].get<std::uint64_t>(), 0u);

  std::string const before = read_file_text(session_file).value();
  // The rename passes the task id as sessionId, while the delete below passes the runtime's own
  // session id; both must find the same file.
  EXPECT_EQ(call("pi_session_rename", Json{{"sessionId", kSessionTaskId}, {"name", " 周报 "}}), Json(true));
  std::string const after = read_file_text(session_file).value();
  // The old content must remain as an unchanged prefix: a rename may add to the end of the file
  // but not rewrite the history.
  ASSERT_TRUE(after.starts_with(before));
  // The spaces around the new name are trimmed.
  EXPECT_EQ(call("pi_session_list", Json::object()).value()[0]["name"], "周报");

  EXPECT_EQ(call("pi_session_delete", Json{{"sessionId", session_id}}), Json(true));
  EXPECT_FALSE(fs::exists(session_file));
  EXPECT_EQ(call("pi_session_list", Json::object()), Json::array());
}

}  // namespace
}  // namespace orv
