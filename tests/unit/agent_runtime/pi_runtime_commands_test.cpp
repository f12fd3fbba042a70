/*
 * Runs the Pi task commands through a dispatcher on a headless application that has no task and no
 * runtime installed. That covers the answers for an unknown task, the argument errors, a create
 * that stops at the missing runtime, and the log records left behind.
 */
#include "agent_runtime/pi_runtime_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_runtime/pi_task_close.h"

#include "host/headless_app.h"
#include "dispatch/command_dispatcher.h"
#include "shell/command_registration.h"
#include "support/files.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

using orv::testing::TempDir;

class RuntimeCommandsTest : public ::testing::Test {
 protected:
  RuntimeCommandsTest() : app_(HeadlessApp::Paths{temp_.path(), temp_.path() / "logs", temp_.path()}) {}

  // Builds a fresh dispatcher for each call, so only the application's managed state lasts between
  // calls. The reply has to come before `handle` returns: the callback refers to a local, and
  // `value()` throws when nothing was stored.
  Result<Json> call(std::string name, std::string_view body) {
    DispatcherOptions options;
    register_all_commands(options.handlers);
    CommandDispatcher dispatcher(app_, std::move(options));
    std::optional<Result<Json>> answer;
    dispatcher.handle({std::move(name), Json::parse(body), "main", "app://localhost"},
                      [&](Result<Json> result) { answer = std::move(result); });
    return answer.value();
  }

  // Declared before `app_`, whose constructor takes its paths from it, and so also destroyed after
  // it.
  TempDir temp_;
  HeadlessApp app_;
};

TEST_F(RuntimeCommandsTest, AnswersThroughTheDispatcher) {
  app_.state().manage(std::make_shared<PiRuntimeState>());
  app_.state().manage(std::make_shared<PiWorkspaceRegistry>());

  // An unknown task is handled in three ways: status reports it as absent, abort fails, and close
  // succeeds with null, so closing twice does no harm.
  EXPECT_EQ(to_compact_json(call("pi_task_status", R"({"taskId":"T"})").value()), R"({"alive":false,"present":false})");
  EXPECT_EQ(call("pi_task_abort", R"({"taskId":"T"})").error(), "Pi 任务不存在");
  EXPECT_EQ(call("pi_task_close", R"({"taskId":"T"})").value(), Json(nullptr));
  for (auto const* name : {"pi_task_abort", "pi_task_close", "pi_task_status"}) {
    auto const refused = call(name, R"({"taskId":3})");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(fmt::format("invalid args `taskId` for command `{}`", name))) << refused.error();
  }
  EXPECT_EQ(call("pi_task_prompt", R"({"taskId":"T","text":""})").error(), "Pi 任务不存在");
  EXPECT_EQ(call("pi_task_tool_result", R"({"taskId":"T","toolCallId":"c"})").error(), "Pi 任务不存在");
  // The missing key is refused while decoding; the next create passes an empty `cwd` and gets as
  // far as the runtime check.
  EXPECT_EQ(call("pi_task_create", R"({"taskId":"T"})").error(),
            "invalid args `cwd` for command `pi_task_create`: command pi_task_create missing required key cwd");
  // No runtime in the resource folder: the create stops before anything starts.
  EXPECT_EQ(call("pi_task_create", R"({"taskId":"T","cwd":""})").error(),
            "随包 Node Runtime 不存在：" + (temp_.path() / "pi-runtime" / "node").string());
  // The records go to the application's log folder.
  auto const log = read_file_text(temp_.path() / "logs" / "pi-runtime.log").value();
  EXPECT_NE(log.find(R"("event":"core_task_missing","taskId":"T")"), std::string::npos);
  EXPECT_NE(log.find(R"("event":"core_task_unregistered","taskId":"T")"), std::string::npos);
}

TEST_F(RuntimeCommandsTest, ExitReaperWithoutManagedStateDoesNothing) {
  // Neither state object was managed here, and even the log folder must not be created.
  reap_pi_processes_on_exit(app_);
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "logs"));
}

}  // namespace
}  // namespace orv
