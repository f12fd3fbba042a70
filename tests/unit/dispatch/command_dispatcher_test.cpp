/*
 * Drives the command dispatcher with fake command bodies and checks when a call runs, on which
 * thread, and what it answers. Synchronous commands run inside handle(), while asynchronous ones
 * are posted to an executor, which the fixture replaces by a queue that the tests empty by hand.
 * Until a start-up gate in the application's state opens, most calls are held back and run
 * afterwards in arrival order. The fixture records replies, body runs and exceptions separately,
 * so a test can tell a refused call from one whose body ran. The last tests use real threads
 * instead of the queue.
 */
#include "dispatch/command_dispatcher.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/headless_app.h"
#include "shell/command_registration.h"
#include "shell/open_targets.h"
#include "dispatch/startup_gate.h"
#include "support/thread_pool.h"

namespace orv {
namespace {

// Holds posted tasks until the test runs them, in an order it chooses.
struct QueuedExecutor {
  std::deque<std::function<void()>> tasks;
  // The returned function points back to this object, so the queue has to stay in place and
  // outlive the dispatcher that posts to it.
  TaskExecutor executor() {
    return [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
  }
  void run_front() {
    // The task leaves the queue before it runs, so a task that posts another one finds the queue
    // in order. Calling this on an empty queue is undefined, which is why tests first check its
    // size.
    auto task = std::move(tasks.front());
    tasks.pop_front();
    task();
  }
  void run_back() {
    auto task = std::move(tasks.back());
    tasks.pop_back();
    task();
  }
};

// Every reply in arrival order; a second reply to one call is recorded as a fault.
struct Replies {
  // The tag says which call was answered, since replies need not come in the order of the calls.
  std::vector<std::pair<std::string, Result<Json>>> received;
  int duplicates = 0;
  CommandReply reply_for(std::string tag) {
    // The flag is shared, not held in the closure itself, so copies of one callback count as the
    // same call. A second reply is counted and still stored in the list.
    auto answered = std::make_shared<bool>(false);
    return [this, tag, answered](Result<Json> result) {
      if (*answered) {
        ++duplicates;
      }
      *answered = true;
      received.emplace_back(tag, std::move(result));
    };
  }
};

// Sends from the main window on a local page, so tests vary the name and the body alone.
CommandRequest request(std::string name, std::string_view body = "{}") { return {std::move(name), Json::parse(body), "main", "app://localhost"}; }

// Builds the expected text for a bad argument. The key is the argument the body asked for, even
// when the call did not contain it.
std::string invalid(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Registers bodies that write a line to body_runs once their arguments have been read. An argument
// error returns before that line, so an empty list proves that the rest of the body did not run.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    DispatcherOptions options;
    auto& h = options.handlers;
    h.set("save_text_file", [this](CommandCall& call) -> Result<Json> {
      auto destination = call.args().text("destination");
      if (!destination) return fail(destination.error());
      auto contents = call.args().text("contents");
      if (!contents) return fail(contents.error());
      body_runs.push_back(*destination + "=" + *contents);
      return unit_reply(ok());
    });
    h.set("provider_reset_damaged_credentials", [this](CommandCall& call) -> Result<Json> {
      auto confirmed = call.args().boolean("confirmed");
      if (!confirmed) return fail(confirmed.error());
      body_runs.push_back(*confirmed ? "confirmed" : "not confirmed");
      return unit_reply(ok());
    });
    h.set("cancel_generated_skill_install", [this](CommandCall& call) -> Result<Json> {
      auto thread_id = call.args().text("threadId");
      if (!thread_id) return fail(thread_id.error());
      auto call_id = call.args().optional_text("callId");
      if (!call_id) return fail(call_id.error());
      // An argument that is null or absent gives no value and is logged as "-".
      body_runs.push_back(*thread_id + "/" + call_id->value_or("-"));
      return unit_reply(ok());
    });
    h.set("provider_clear_model_session", [this](CommandCall&) -> Result<Json> {
      body_runs.push_back("cleared");
      return unit_reply(ok());
    });
    // Fails without touching the arguments, to show that an error passed through unit_reply()
    // reaches the caller unchanged.
    h.set("goal_clear", [](CommandCall&) -> Result<Json> { return unit_reply(fail("目标不存在")); });
    h.set("workspace_read_file", [this](CommandCall& call) -> Result<Json> {
      auto path = call.args().text("path");
      if (!path) return fail(path.error());
      body_runs.push_back("read " + *path);
      return Json{{"path", *path}};
    });
    // Throws instead of returning an error, for the test of the exception path.
    h.set("goal_get", [](CommandCall&) -> Result<Json> { throw std::runtime_error("broken invariant"); });
    // A body that builds a sorted Json: "model" comes before "text".
    h.set("design_storyboard_complete", [](CommandCall&) -> Result<Json> { return Json{{"text", "分镜"}, {"model", "m"}}; });
    // Takes the program's own body, so the tests also cover how it obtains its managed state.
    h.set("take_pending_open_targets", bound_command("take_pending_open_targets"));
    options.executor = queue.executor();
    options.on_panic = [this](std::string_view command, std::string_view what) { panics.push_back(fmt::format("{}: {}", command, what)); };
    dispatcher.emplace(app, std::move(options));
  }

  // Uses the command name as the tag of the reply as well.
  void call(std::string name, std::string_view body = "{}") { dispatcher->handle(request(name, body), replies.reply_for(name)); }
  // Gives the reply that arrived last, which need not belong to the last call. At least one reply
  // must have arrived, as back() on an empty vector is undefined.
  Result<Json> last_reply() const { return replies.received.back().second; }

  HeadlessApp app;
  QueuedExecutor queue;
  Replies replies;
  std::vector<std::string> body_runs;
  std::vector<std::string> panics;
  // Declared last so that it is destroyed first: its handlers, executor and callbacks point to the
  // members above. It is optional because the options are filled in the constructor body before it
  // can be built.
  std::optional<CommandDispatcher> dispatcher;
};

TEST_F(DispatcherTest, ARecordIsAnsweredInItsDeclaredMemberOrder) {
  std::optional<std::string> answered;
  // Receives the reply as OrderedJson, because the Json kept by Replies sorts its members and
  // would hide the order under test.
  dispatcher->handle(request("design_storyboard_complete", R"({"prompt":"p"})"),
                     [&answered](Result<OrderedJson> result) { answered = result ? result->dump() : result.error(); });
  // This command is asynchronous, so there is no answer until its task has run.
  queue.run_front();
  EXPECT_EQ(answered, R"({"text":"分镜","model":"m"})");
}

TEST_F(DispatcherTest, WhileTheStartupWorkRunsOnlyTheStartCommandsAreAnswered) {
  auto gate = std::make_shared<StartupGate>();
  // The dispatcher finds the gate through the application's state, so it has to be registered
  // before the first call.
  app.state().manage(gate);
  call("save_text_file", R"({"destination":"/a","contents":"1"})");
  call("take_pending_open_targets");
  UnreadArguments unread;
  unread.json = CallText(R"({"destination":"/b","contents":"2"})");
  dispatcher->handle_unread(request("save_text_file"), std::move(unread), replies.reply_for("unread"));
  // Both save commands are held, whether their arguments came parsed or as text. The one answer is
  // the error for the open targets state, which is not registered here, and it still shows that
  // the command got past the gate.
  ASSERT_EQ(replies.received.size(), 1u);
  EXPECT_EQ(replies.received[0].first, "take_pending_open_targets");
  EXPECT_TRUE(body_runs.empty());

  gate->open();
  // The held calls have run by the time open() returns, in the order they arrived. No queued task
  // has to be run for them.
  EXPECT_EQ(body_runs, (std::vector<std::string>{"/a=1", "/b=2"}));
  call("save_text_file", R"({"destination":"/c","contents":"3"})");
  EXPECT_EQ(body_runs.back(), "/c=3");
  // One start command, two released calls and one call made after the opening.
  EXPECT_EQ(replies.received.size(), 4u);
  EXPECT_EQ(replies.duplicates, 0);
}

// Only a cheap synchronous command with a body is answered where it arrives; the start commands among them
// also while the start-up work runs, as they are on the IPC thread.
TEST_F(DispatcherTest, OnlyCheapSynchronousCommandsAnswerAtOnce) {
  auto gate = std::make_shared<StartupGate>();
  app.state().manage(gate);
  EXPECT_TRUE(dispatcher->answers_at_once("take_pending_open_targets"));
  // The first two have bodies but do not qualify: a synchronous command that is not marked cheap,
  // and an asynchronous one. The third differs from the accepted name by its final letter and has
  // no body here, and the last is a plugin command.
  for (std::string_view name : {"save_text_file", "workspace_read_file", "take_pending_open_target", "plugin:app|name"}) {
    EXPECT_FALSE(dispatcher->answers_at_once(name)) << name;
  }
  for (auto const& spec : kCommandTable) {
    // Reads as "cheap implies synchronous": a cheap command that had to go through the executor
    // could not answer where it arrives.
    EXPECT_TRUE(!spec.cheap || spec.kind == CommandKind::Synchronous) << spec.name;
  }
  // The same command without a registered body does not qualify, so the table entry alone is not
  // enough.
  CommandDispatcher without_bodies(app, DispatcherOptions{.executor = queue.executor()});
  EXPECT_FALSE(without_bodies.answers_at_once("take_pending_open_targets"));
}

TEST_F(DispatcherTest, UnknownNamesAreAnsweredNotFoundWithTheNameAsSent) {
  // Names are compared exactly, without trimming or folding case, so a trailing space or a capital
  // letter makes a name unknown.
  for (std::string name : {"Goal_get", "goal_get ", "", "plugin:app|version", "goal_gett"}) {
    call(name);
    EXPECT_EQ(last_reply(), Result<Json>(fail(fmt::format("Command {} not found", name)))) << name;
  }
  // An unknown name is answered inside handle() and posts no task.
  EXPECT_TRUE(queue.tasks.empty());
  EXPECT_EQ(replies.received.size(), 5u);
}

TEST_F(DispatcherTest, SynchronousArgumentFailuresStopBeforeTheBody) {
  struct Case {
    std::string command;
    std::string_view body;
    Result<Json> expected;
  };
  // The message names the argument that the body read unsuccessfully, together with the command.
  // Values are not converted: the string "true" is refused where a boolean is expected.
  Case const cases[] = {
      {"save_text_file", R"({"contents":"x"})",
       fail(invalid("destination", "save_text_file", "command save_text_file missing required key destination"))},
      {"save_text_file", R"({"destination":"/a"})",
       fail(invalid("contents", "save_text_file", "command save_text_file missing required key contents"))},
      {"provider_reset_damaged_credentials", R"({"confirmed":"true"})",
       fail(invalid("confirmed", "provider_reset_damaged_credentials", R"(invalid type: string "true", expected a boolean)"))},
      {"cancel_generated_skill_install", R"({"callId":"c"})",
       fail(invalid("threadId", "cancel_generated_skill_install", "command cancel_generated_skill_install missing required key threadId"))},
  };
  for (auto const& c : cases) {
    call(c.command, c.body);
    EXPECT_EQ(last_reply(), c.expected) << c.command << " " << c.body;
  }
  EXPECT_TRUE(body_runs.empty());
  EXPECT_EQ(replies.duplicates, 0);
}

TEST_F(DispatcherTest, SynchronousCommandsRunInArrivalOrderAndAnswerNullForNothing) {
  // The additional member is ignored; only what a body asks for is checked.
  call("save_text_file", R"({"destination":"/a","contents":"x","extra":true})");
  call("cancel_generated_skill_install", R"({"threadId":"t","callId":null})");
  call("cancel_generated_skill_install", R"({"threadId":"t"})");
  call("cancel_generated_skill_install", R"({"threadId":"t","callId":"c"})");
  call("provider_clear_model_session", R"({"anything":[1,2]})");
  // A body of raw bytes is accepted here because this command does not read its arguments.
  dispatcher->handle({"provider_clear_model_session", std::vector<std::uint8_t>{1, 2}, "main", "app://localhost"},
                     replies.reply_for("bytes"));
  call("goal_clear");
  EXPECT_EQ(body_runs, (std::vector<std::string>{"/a=x", "t/-", "t/-", "t/c", "cleared", "cleared"}));
  ASSERT_EQ(replies.received.size(), 7u);
  // The six calls before goal_clear succeed with nothing to return, which is sent as null.
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(replies.received[i].second, Json(nullptr)) << i;
  }
  EXPECT_EQ(last_reply(), Result<Json>(fail("目标不存在")));
  // None of these calls went through the executor.
  EXPECT_TRUE(queue.tasks.empty());
}

TEST_F(DispatcherTest, AsynchronousCommandsAnswerFromTheirTask) {
  call("workspace_read_file", R"({})");                // missing argument: still handled, answered later
  call("workspace_read_file", R"({"path":"b.txt"})");
  EXPECT_TRUE(replies.received.empty());
  ASSERT_EQ(queue.tasks.size(), 2u);

  // Runs the second call first. Its answer is therefore received[0], and the argument error of the
  // first call is received[1].
  queue.run_back();  // tasks may finish in any order
  queue.run_front();
  ASSERT_EQ(replies.received.size(), 2u);
  EXPECT_EQ(replies.received[0].second, (Json{{"path", "b.txt"}}));
  EXPECT_EQ(replies.received[1].second,
            Result<Json>(fail(invalid("path", "workspace_read_file", "command workspace_read_file missing required key path"))));
  EXPECT_EQ(body_runs, std::vector<std::string>{"read b.txt"});
}

TEST_F(DispatcherTest, CommandsWithoutOwnerAnswerNotImplementedInTheirOwnWay) {
  // In the command table but without a body in this fixture. It gets a different message from an
  // unknown name, and gets it at once because the command is synchronous.
  call("pi_task_status");  // synchronous
  EXPECT_EQ(last_reply(), Result<Json>(fail("该功能尚未实现")));
  call("chat_complete");  // asynchronous
  // Still one reply: a missing body does not make an asynchronous command answer early. Its error
  // too comes from the posted task.
  EXPECT_EQ(replies.received.size(), 1u);
  queue.run_front();
  EXPECT_EQ(last_reply(), Result<Json>(fail("该功能尚未实现")));
}

TEST_F(DispatcherTest, AnExceptionInABodyIsAnsweredOnceAndReported) {
  call("goal_get");
  ASSERT_EQ(replies.received.size(), 1u);
  // The exception does not leave handle(). It becomes an error reply to the caller, and on_panic
  // receives the command name and the what() text separately.
  EXPECT_EQ(last_reply(), Result<Json>(fail("command goal_get panicked: broken invariant")));
  EXPECT_EQ(panics, std::vector<std::string>{"goal_get: broken invariant"});
}

// Arguments that arrive as text (from a window) are read where the command runs, with the strict reader.
TEST_F(DispatcherTest, UnreadArgumentsAreReadStrictlyWhereTheCommandRuns) {
  auto unread = [&](std::string name, std::string json) {
    // The request carries an empty Json, so the arguments can come only from the text beside it.
    dispatcher->handle_unread(CommandRequest{name, Json(), "main", "app://localhost"}, UnreadArguments{std::move(json), {}},
                              replies.reply_for(name));
  };
  unread("save_text_file", R"({"destination":"/a","contents":"x"})");
  EXPECT_EQ(body_runs, std::vector<std::string>{"/a=x"});
  unread("save_text_file", R"({"destination":"/a","destination":"/b","contents":"x"})");
  // Counting from 1, the brace is column 1, the first key takes 2 to 14, the colon 15, the value
  // 16 to 19 and the comma 20. Column 21 is the opening quote of the repeated key.
  EXPECT_EQ(last_reply(), Result<Json>(fail("invalid args for command `save_text_file`: duplicate field `destination` at line 1 column 21")));
  // Nested 20,000 levels deep. The reader gives up at the 128th bracket, so its recursion does not
  // grow with the input.
  std::string deep = std::string(20000, '[') + std::string(20000, ']');
  unread("save_text_file", deep);
  EXPECT_EQ(last_reply(), Result<Json>(fail("invalid args for command `save_text_file`: recursion limit exceeded at line 1 column 128")));

  // Asynchronous: nothing is read until the task runs.
  unread("workspace_read_file", R"({"path":"b.txt","path":"c.txt"})");
  unread("workspace_read_file", R"({"path":"b.txt"})");
  // Just the three replies from above: even the faulty text goes unnoticed until its task runs.
  EXPECT_EQ(replies.received.size(), 3u);
  ASSERT_EQ(queue.tasks.size(), 2u);
  queue.run_front();
  queue.run_front();
  // The fourth reply. The repeated key begins at column 17, after the brace, a 6-character key,
  // the colon, a 7-character value and the comma.
  EXPECT_EQ(replies.received[3].second,
            Result<Json>(fail("invalid args for command `workspace_read_file`: duplicate field `path` at line 1 column 17")));
  EXPECT_EQ(last_reply(), (Json{{"path", "b.txt"}}));
  EXPECT_EQ(body_runs, (std::vector<std::string>{"/a=x", "read b.txt"}));

  // The name is checked before the text is read, so the caller learns of the unknown command and
  // not of the bad JSON.
  unread("Goal_get", "not even JSON");
  EXPECT_EQ(last_reply(), Result<Json>(fail("Command Goal_get not found")));
  EXPECT_EQ(replies.duplicates, 0);
}

TEST_F(DispatcherTest, ManagedStateIsAParameterThatMustBeRegistered) {
  // Nothing is registered yet. The missing state is reported as an ordinary error reply, and the
  // same dispatcher works once the state is there.
  call("take_pending_open_targets");
  EXPECT_EQ(last_reply(), Result<Json>(fail("state not managed for field `state` on command `take_pending_open_targets`. You must call "
                                            "`.manage()` before using this command")));

  auto targets = std::make_shared<PendingOpenTargets>();
  // The lock is held by a temporary and released at the end of this statement, before the command
  // needs the same data.
  targets->data.lock_ignoring_poison()->queue = {"/a", "/b"};
  app.state().manage(targets);
  call("take_pending_open_targets", R"({"ignored":1})");
  EXPECT_EQ(last_reply(), Json({"/a", "/b"}));
  call("take_pending_open_targets");
  // The first successful call emptied the queue, so a second one gets an empty array and not the
  // same targets again.
  EXPECT_EQ(last_reply(), Json::array());
}

TEST(Dispatcher, ServesOnceTheApplicationIsAttached) {
  DispatcherOptions options;
  options.handlers.set("goal_get", [](CommandCall& call) -> Result<Json> { return Json(call.app().has_window("main")); });
  CommandDispatcher dispatcher(std::move(options));
  std::vector<Result<Json>> replies;
  auto reply = [&](Result<Json> result) { replies.push_back(std::move(result)); };
  // Answered at once with an error and not kept for later: after attach() there are two replies,
  // not a replay of this call.
  dispatcher.handle(request("goal_get"), reply);
  HeadlessApp app;
  dispatcher.attach(app);
  dispatcher.handle(request("goal_get"), reply);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], Result<Json>(fail("command goal_get called before the application was built")));
  // The body did reach the application; a new HeadlessApp has no window with this label.
  EXPECT_EQ(replies[1], Json(false));
}

TEST(Dispatcher, AsynchronousCommandsLeaveTheCallingThread) {
  HeadlessApp app;
  DispatcherOptions options;
  // Needs no lock: the worker's write is complete once join() returns, and the test reads the
  // value after that.
  std::thread::id ran_on;
  options.handlers.set("git_summary", [&](CommandCall&) -> Result<Json> {
    ran_on = std::this_thread::get_id();
    return Json(nullptr);
  });
  options.handlers.set("goal_get", [&](CommandCall&) -> Result<Json> {
    ran_on = std::this_thread::get_id();
    return Json(nullptr);
  });
  std::vector<std::thread> workers;
  // Starts a new thread for each posted task and keeps it so that the test can join it.
  options.executor = [&](std::function<void()> task) { workers.emplace_back(std::move(task)); };
  CommandDispatcher dispatcher(app, std::move(options));

  dispatcher.handle(request("goal_get"), [](Result<Json>) {});
  // A synchronous body runs on the thread that calls handle(), even though an executor is set.
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  dispatcher.handle(request("git_summary"), [](Result<Json>) {});
  ASSERT_EQ(workers.size(), 1u);
  workers[0].join();
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

// More slow commands than the fixed worker pool has threads must not hold a quick one behind them.
TEST(Dispatcher, SlowAsynchronousCommandsDoNotHoldAQuickOne) {
  HeadlessApp app;
  DispatcherOptions options;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  options.handlers.set("billing_points", [released](CommandCall&) -> Result<Json> {
    // The limit lets the slow bodies end by themselves if the test stops before it releases them.
    released.wait_for(std::chrono::seconds(10));
    return Json(nullptr);
  });
  options.handlers.set("git_summary", [](CommandCall&) -> Result<Json> { return Json("quick"); });
  // No executor is given, so this tests the dispatcher's own way of running asynchronous commands.
  CommandDispatcher dispatcher(app, std::move(options));

  // Two more than the pool has threads: with 8 threads, 10 slow calls would occupy the whole pool
  // and the quick one would wait behind them.
  std::size_t const slow = WorkerPool::shared().thread_count() + 2;
  std::atomic<std::size_t> slow_replies{0};
  for (std::size_t i = 0; i < slow; ++i) {
    dispatcher.handle(request("billing_points"), [&](Result<Json>) { ++slow_replies; });
  }
  std::promise<Result<Json>> quick;
  dispatcher.handle(request("git_summary"), [&](Result<Json> result) { quick.set_value(std::move(result)); });
  // The reply may already have arrived. A promise keeps its value until the future is taken, so
  // the order does not matter.
  auto answer = quick.get_future();
  // Two seconds is well below the ten that a slow body waits, so a quick reply within this time
  // cannot be due to slow ones running out.
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  // Released before get() below, so even a quick command that was held up can finish and the test
  // reports a failure instead of hanging.
  release.set_value();
  EXPECT_EQ(answer.get().value(), Json("quick"));
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The slow replies arrive on other threads and count into a local variable, so the test waits
  // for them here, up to the deadline.
  while (slow_replies < slow && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(slow_replies, slow);
}

}  // namespace
}  // namespace orv
