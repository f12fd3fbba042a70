// Close, the watchdog, status and the exit reaper, against the stand-in runtime.
#include "agent_runtime/pi_task_close.h"

#include <gtest/gtest.h>

#include "agent_runtime/pi_command_frames.h"
#include "agent_runtime/pi_watchdog.h"
#include "tests/integration/pi_stand_in.h"
#include "tests/support/fake_clock.h"

namespace orv {
namespace {

using namespace orv::testing;

using Records = std::vector<std::vector<std::string>>;

TEST(TaskCloseTest, APoliteChildExitsOnTheCloseFrameAndNothingOfItIsShownAfterwards) {
  // The wait is longer than the 2 s limit checked below, so a close that sat out its whole wait
  // would fail the test.
  RuntimeFixture fixture(PiRuntimeSettings{.close_wait = 3s});
  fixture.start("T", {"--tick", "5"});
  // Shows that messages were already flowing, so the silence checked after the close means
  // something.
  ASSERT_TRUE(fixture.host->wait_for_type("message_update"));

  auto const started = std::chrono::steady_clock::now();
  ASSERT_TRUE(close_pi_task(*fixture.host, fixture.state, fixture.workspaces, "T"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // returned when it exited, not at the wait's end
  // Counted once the close has returned. The pause that follows gives a late message time to
  // appear and change the count.
  auto const shown = fixture.host->events().size();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fixture.host->events().size(), shown);
  for (auto const& envelope : fixture.host->task_events()) {
    EXPECT_NE(RecordingHost::event_type(envelope), "runtime_exit");
    // Most payloads need not have an id; value() then gives an empty string instead of throwing.
    EXPECT_NE(envelope["payload"].value("id", ""), "close:T");  // the answer to the close frame is dropped
  }
  EXPECT_FALSE(fixture.status("T")["present"].get<bool>());
  EXPECT_FALSE(fixture.workspaces.lookup("T").value().has_value());
  // The whole log is compared, so the order counts too: the start, the frame sent, then the
  // removal.
  EXPECT_EQ(fixture.log_records(), (Records{{"core_close_start", "T", "pi_task_close"},
                                            {"core_command_sent", "T", "close"},
                                            {"core_task_unregistered", "T", "pi process removed"}}));

  // Closing again finds nothing and still succeeds.
  EXPECT_TRUE(close_pi_task(*fixture.host, fixture.state, fixture.workspaces, "T"));
}

TEST(TaskCloseTest, AChildThatIgnoresCloseIsKilledAfterTheWait) {
  // A short wait keeps this test quick; the default of five seconds has a slow test of its own.
  RuntimeFixture fixture(PiRuntimeSettings{.close_wait = 300ms});
  fixture.start("T", {"--ignore-close"});
  ASSERT_TRUE(send_pi_command(*fixture.host, fixture.state, "T", "create", Json::object()));
  // The answer proves that the child is up and reading frames, so what follows is a close frame
  // ignored and not one that came too early.
  ASSERT_TRUE(fixture.host->wait_for_type("runtime_ready"));

  auto const started = std::chrono::steady_clock::now();
  ASSERT_TRUE(close_pi_task(*fixture.host, fixture.state, fixture.workspaces, "T"));
  // Only a lower bound: the child must get its full wait before it is killed.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_FALSE(fixture.status("T")["present"].get<bool>());
}

// An exited runtime that stays registered (a grandchild keeps its output open) exists only without a job.
TEST(TaskCloseTest, UnknownAndExitedTasksCloseWithTheirRecords) {
  RuntimeFixture fixture(PiRuntimeSettings{.job_launcher = std::filesystem::path()});
  // A task that was never started closes with success; the failed send shows only in the log.
  ASSERT_TRUE(close_pi_task(*fixture.host, fixture.state, fixture.workspaces, "nobody"));

  // The child exits at once with status 1, while the holder of its output keeps the entry
  // registered. The loop below waits until the exit is seen.
  fixture.start("gone", {"--no-read", "--stdout-holder", "--exit", "1"});
  while (fixture.status("gone")["alive"].get<bool>()) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(close_pi_task(*fixture.host, fixture.state, fixture.workspaces, "gone"));
  EXPECT_FALSE(fixture.status("gone")["present"].get<bool>());

  std::string const exited = "Pi Runtime 已退出（exit code: 1），请检查 pi-task-log 中的启动错误";
  // In both halves the failed send is logged last, after the removal: a close that cannot deliver
  // its frame still takes the task out of the registry.
  EXPECT_EQ(fixture.log_records(), (Records{{"core_close_start", "nobody", "pi_task_close"},
                                            {"core_task_missing", "nobody", "close"},
                                            {"core_task_unregistered", "nobody", "pi process removed"},
                                            {"core_close_send_failed", "nobody", "Pi 任务不存在"},
                                            {"core_close_start", "gone", "pi_task_close"},
                                            {"core_child_exited", "gone", "exit code: 1"},
                                            {"core_task_unregistered", "gone", "pi process removed"},
                                            {"core_close_send_failed", "gone", exited}}));
}

TEST(TaskCloseTest, PoisonedLocksGiveTheirTexts) {
  RuntimeFixture fixture;
  // Only the workspace lock is poisoned here and only the state lock in the second half, so each
  // text can be traced to its own lock.
  fixture.workspaces.poison_for_testing();
  auto workspace = close_pi_task(*fixture.host, fixture.state, fixture.workspaces, "T");
  ASSERT_FALSE(workspace);
  EXPECT_EQ(workspace.error(), "Pi 工作区状态不可用");

  PiRuntimeState poisoned;
  poisoned.poison_for_testing();
  auto state = close_pi_task(*fixture.host, poisoned, PiWorkspaceRegistry(), "T");
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), "Pi Runtime 状态锁失败");
  // Reading the status takes the same lock and so gives the same text.
  EXPECT_EQ(read_pi_task_status(poisoned, "T").error(), "Pi Runtime 状态锁失败");
}

TEST(TaskStatusTest, UnknownRunningClosingAndExited) {
  RuntimeFixture fixture(PiRuntimeSettings{.job_launcher = std::filesystem::path()});
  // An unknown task has no generation or sequence at all, unlike the exited one at the end, which
  // is still present.
  EXPECT_EQ(to_compact_json(fixture.status("T")), R"({"alive":false,"present":false})");

  auto const generation = fixture.start("T");
  ASSERT_TRUE(send_pi_command(*fixture.host, fixture.state, "T", "prompt", Json{{"requestId", "p"}}));
  // The sequence number checked below is exact, so the runtime has to be done with the prompt
  // before the status is read.
  ASSERT_TRUE(fixture.host->wait_for_type("agent_settled"));
  auto running = fixture.status("T");
  EXPECT_EQ(running["generation"], generation);
  EXPECT_EQ(running["lastSequence"], 3);
  EXPECT_EQ(running["closing"], false);
  EXPECT_EQ(running["alive"], true);
  EXPECT_GT(running["lastActivityMs"].get<std::uint64_t>(), 0u);
  EXPECT_FALSE(fixture.status(" T")["present"].get<bool>());  // ids are matched exactly

  {
    // Marks the entry directly, since a real close would remove it before the status could be
    // read. The block releases the lock that status() needs.
    auto processes = fixture.state.lock();
    (*processes)->at("T").mark_closing();
  }
  EXPECT_EQ(fixture.status("T")["closing"], true);

  auto const exited_generation = fixture.start("E", {"--no-read", "--stdout-holder", "--exit", "0"});
  while (fixture.status("E")["alive"].get<bool>()) std::this_thread::sleep_for(5ms);
  // An exited runtime reports neither closing nor lastActivityMs. The sequence stays at 0 because
  // this child never sent a numbered event.
  EXPECT_EQ(to_compact_json(fixture.status("E")),
            fmt::format(R"({{"alive":false,"generation":{},"lastSequence":0,"present":true}})", exited_generation));
}

TEST(WatchdogTest, FiresOnlyAfterMoreThanTheDeadlineAndShowsNothingAfterwards) {
  auto clock = std::make_shared<FakeClock>();
  // The watchdog looks every 5 ms of real time but measures idleness on the fake clock, so the
  // test moves through ten seconds without waiting for them.
  RuntimeFixture fixture(PiRuntimeSettings{.clock = clock, .watchdog_period = 5ms});
  // Its warnings on standard error are shown but are no progress.
  auto const generation = fixture.start("T", {"--silent", "--stderr", "warming up"});
  ASSERT_TRUE(send_pi_command(*fixture.host, fixture.state, "T", "abort", Json::object()));
  // The warning has to be in before the clock moves, so that it cannot arrive in the middle of the
  // steps below.
  ASSERT_TRUE(fixture.host->wait_for_type("runtime_stderr"));

  // Steps of the wall clock are no idle time: deadlines count on the steady clock only.
  clock->set_now(clock->now() + 1h);
  // 100 ms of real time is about twenty watchdog periods, enough for a wrong firing to show.
  EXPECT_FALSE(fixture.host->wait_for_type("runtime_error", 100ms));
  clock->set_now(clock->now() - 2h);
  clock->advance(10'000ms);  // idle exactly as long as the deadline: no firing
  EXPECT_FALSE(fixture.host->wait_for_type("runtime_error", 100ms));
  // The idle time is now 10,001 ms, the first value above the deadline.
  clock->advance(1ms);
  ASSERT_TRUE(fixture.host->wait_for_type("runtime_error"));
  ASSERT_TRUE(fixture.wait_until_gone("T"));
  // About six more periods, in which a second error or an exit event would show up.
  std::this_thread::sleep_for(30ms);

  auto const envelopes = fixture.host->task_events();
  ASSERT_EQ(RecordingHost::event_type(envelopes.back()), "runtime_error");  // nothing after it, no runtime_exit
  // The error carries the generation that start() returned as its connectionId, which ties it to
  // this run of the task.
  EXPECT_EQ(to_compact_json(envelopes.back()["payload"]),
            fmt::format(R"({{"event":{{"connectionId":{},"message":"{}","phase":"watchdog","terminalCandidate":true,)"
                        R"("type":"runtime_error"}}}})",
                        generation, kPiWatchdogMessage));
  // The firing ends with a pair in fixed order: the error for the task, then its log event.
  auto const events = fixture.host->events();
  EXPECT_EQ(events[events.size() - 2].name, "pi-task-event");
  EXPECT_EQ(events.back().name, "pi-task-log");
}

TEST(ExitReaperTest, EndsEveryProcessAndLogsTheCount) {
  RuntimeFixture fixture;
  // These children would not leave on a close frame, so the reaper has to end them itself.
  for (auto const* task : {"a", "b", "c"}) fixture.start(task, {"--ignore-close"});
  reap_pi_processes(*fixture.host, fixture.state);
  for (auto const* task : {"a", "b", "c"}) EXPECT_FALSE(fixture.status(task)["present"].get<bool>());
  reap_pi_processes(*fixture.host, fixture.state);  // nothing left: no record
  // A single record covers all three processes, with an empty task id because it belongs to none
  // of them. The second call added nothing.
  EXPECT_EQ(fixture.log_records(), (Records{{"core_shutdown_reap", "", "count=3"}}));
}

}  // namespace
}  // namespace orv
