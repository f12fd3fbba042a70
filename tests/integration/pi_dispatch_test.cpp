// The task commands through the real dispatcher while one task is stuck: a runtime that does not read its
// input, or one that takes its whole close wait, holds up no command of any other caller, and a stuck write
// gives up after its limit.

#include <fcntl.h>
#include <future>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include "agent_runtime/pi_command_frames.h"
#include "host/headless_app.h"
#include "dispatch/command_dispatcher.h"
#include "shell/command_registration.h"
#include "tests/integration/pi_stand_in.h"

namespace orv {
namespace {

using namespace orv::testing;
using Clock = std::chrono::steady_clock;

class TaskDispatchTest : public ::testing::Test {
 protected:
  void use(RuntimeFixture& fixture) {
    app_.emplace(HeadlessApp::Paths{fixture.temp.path() / "data", fixture.temp.path() / "logs", fixture.temp.path()});
    app_->state().manage(std::make_shared<PiRuntimeState>(fixture.state));
    app_->state().manage(std::make_shared<PiWorkspaceRegistry>(fixture.workspaces));
    DispatcherOptions options;
    register_all_commands(options.handlers);
    dispatcher_.emplace(*app_, std::move(options));
  }

  // Synchronous commands run on the calling thread, as on the host's IPC thread.
  Result<Json> call(std::string name, Json body) {
    std::optional<Result<Json>> answer;
    dispatcher_->handle({std::move(name), std::move(body), "main", "app://localhost"},
                        [&](Result<Json> result) { answer = std::move(result); });
    return answer.value();
  }

  // Calls and answers how long the answer took.
  Clock::duration timed_call(std::string name, Json body, Result<Json>* answer = nullptr) {
    auto const started = Clock::now();
    auto result = call(std::move(name), std::move(body));
    auto const took = Clock::now() - started;
    if (answer != nullptr) *answer = std::move(result);
    return took;
  }

  std::optional<HeadlessApp> app_;
  std::optional<CommandDispatcher> dispatcher_;
};

// A call that was held up would wait out the stuck prompt's 5 s limit or the slow close's 5 s wait; the bound
// leaves a loaded machine time for the call itself.
constexpr std::chrono::milliseconds kNotHeldUp{1000};

TEST_F(TaskDispatchTest, APromptToARuntimeThatDoesNotReadFailsAfterItsLimitAndHoldsUpNothing) {
  RuntimeFixture fixture;
  fixture.start("stuck", {"--no-read"});
  fixture.start("busy");
  use(fixture);

  auto prompt = std::async(std::launch::async, [&] {
    Result<Json> answer;
    auto const took = timed_call("pi_task_prompt", Json{{"taskId", "stuck"}, {"text", std::string(4 << 20, 'x')}}, &answer);
    return std::make_pair(took, answer);
  });
  // The prompt is under way once the runtime's input pipe is full.
  pid_t const runtime = fixture.runtime_pid("stuck");
  ASSERT_GT(runtime, 0);
  UniqueFd input(::open(fmt::format("/proc/{}/fd/0", runtime).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(input.valid());
  int pending = 0;
  for (int attempt = 0; attempt < 2000 && pending < 4096; ++attempt) {
    ::ioctl(input.get(), FIONREAD, &pending);
    if (pending < 4096) std::this_thread::sleep_for(5ms);
  }
  input.reset();
  ASSERT_GE(pending, 4096);

  Result<Json> answer;
  EXPECT_LT(timed_call("pi_task_status", Json{{"taskId", "stuck"}}, &answer), kNotHeldUp);
  EXPECT_EQ(answer.value()["alive"], true);
  EXPECT_LT(timed_call("pi_task_status", Json{{"taskId", "busy"}}), kNotHeldUp);
  EXPECT_LT(timed_call("pi_task_prompt", Json{{"taskId", "busy"}, {"text", "t"}}, &answer), kNotHeldUp);
  EXPECT_EQ(answer, Json(nullptr));
  // A second command for the stuck task waits its turn behind the first, within the same limit.
  EXPECT_FALSE(call("pi_task_abort", Json{{"taskId", "stuck"}}));

  auto const [took, result] = prompt.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kPiWriteTimeoutText);
  EXPECT_GE(took, kPiFrameWriteLimit);
  EXPECT_LT(took, kPiFrameWriteLimit + 2s);

  // The stuck runtime is ended and unregistered, with one runtime_error saying why; the other task lives.
  EXPECT_TRUE(fixture.wait_until_gone("stuck"));
  int write_errors = 0;
  for (auto const& event : app_->events()) {
    if (event.name == "pi-task-event" && event.payload["taskId"] == "stuck") {
      EXPECT_EQ(event.payload["payload"]["event"]["phase"], "write");
      EXPECT_EQ(event.payload["payload"]["event"]["message"], kPiWriteTimeoutText);
      ++write_errors;
    }
  }
  EXPECT_EQ(write_errors, 1);
  EXPECT_TRUE(fixture.status("busy")["alive"].get<bool>());
}

TEST_F(TaskDispatchTest, ASlowCloseHoldsUpNoOtherTask) {
  RuntimeFixture fixture;  // the shipped close wait of 5 s
  fixture.start("slow", {"--ignore-close"});
  fixture.start("other");
  use(fixture);

  auto close = std::async(std::launch::async, [&] {
    return timed_call("pi_task_close", Json{{"taskId", "slow"}});
  });
  // The close is in its wait once the entry is out of the registry.
  for (int attempt = 0; attempt < 400 && fixture.status("slow")["present"].get<bool>(); ++attempt) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(fixture.status("slow")["present"].get<bool>());
  ASSERT_EQ(close.wait_for(0ms), std::future_status::timeout);

  Result<Json> answer;
  EXPECT_LT(timed_call("pi_task_status", Json{{"taskId", "other"}}, &answer), kNotHeldUp);
  EXPECT_EQ(answer.value()["alive"], true);
  EXPECT_LT(timed_call("pi_task_prompt", Json{{"taskId", "other"}, {"text", "t"}, {"requestId", "p"}}, &answer), kNotHeldUp);
  EXPECT_EQ(answer, Json(nullptr));
  EXPECT_TRUE(fixture.host->wait_for_type("agent_settled", 4s));
  EXPECT_EQ(close.wait_for(0ms), std::future_status::timeout);  // all of it happened during the close

  EXPECT_GE(close.get(), 5s);
}

}  // namespace
}  // namespace orv
