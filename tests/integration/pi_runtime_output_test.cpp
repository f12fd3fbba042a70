#include "agent_runtime/pi_runtime_output.h"

#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include "agent_runtime/pi_command_frames.h"
#include "tests/integration/pi_stand_in.h"

namespace orv {
namespace {

using namespace orv::testing;

// The parameters come as task, type, sequence, but the text holds task, sequence, type. Doubled
// braces print as single ones: ("T", "x", 3) gives
// {"taskId":"T","sequence":3,"event":{"type":"x"}}. Values go in without JSON escaping, so they
// must not contain quotes or backslashes.
std::string event_line(std::string const& task_id, std::string const& type, int sequence) {
  return fmt::format(R"({{"taskId":"{}","sequence":{},"event":{{"type":"{}"}}}})", task_id, sequence, type);
}

TEST(RuntimeOutputTest, EventsArriveAsPairsInOrderWithTheEnvelope) {
  RuntimeFixture fixture;
  auto const generation = fixture.start("T", {"--stderr", "", "--stderr", "警告"});
  ASSERT_TRUE(send_pi_command(*fixture.host, fixture.state, "T", "prompt", Json{{"requestId", "p1"}, {"text", "hi"}}));
  // Six envelopes are due: two standard error lines and four standard output payloads. Counting
  // the log copies, which come second in a pair, ensures that the sixth pair is complete before
  // the list is read.
  ASSERT_TRUE(fixture.host->wait_until([](auto const& events) {
    return std::count_if(events.begin(), events.end(), [](auto const& e) { return e.name == "pi-task-log"; }) >= 6;
  }));

  auto const events = fixture.host->events();
  // Every envelope comes as "pi-task-event" and then as "pi-task-log", identical.
  for (std::size_t index = 0; index + 1 < events.size(); index += 2) {
    EXPECT_EQ(events[index].name, "pi-task-event");
    EXPECT_EQ(events[index + 1].name, "pi-task-log");
    EXPECT_EQ(events[index].payload, events[index + 1].payload);
  }
  // Standard output keeps its order; standard error lines are "runtime_stderr" events, also empty ones.
  std::vector<Json> stdout_payloads;
  std::vector<std::string> stderr_messages;
  for (auto const& envelope : fixture.host->task_events()) {
    EXPECT_EQ(envelope["connectionId"], generation);
    EXPECT_EQ(envelope["protocolVersion"], 1);
    EXPECT_EQ(envelope["taskId"], "T");
    // The two streams are separated before comparing, so only the order within each stream
    // matters, not how they interleave.
    if (RecordingHost::event_type(envelope) == "runtime_stderr") {
      stderr_messages.push_back(envelope["payload"]["event"]["message"].get<std::string>());
    } else {
      stdout_payloads.push_back(envelope["payload"]);
    }
  }
  EXPECT_EQ(stderr_messages, (std::vector<std::string>{"", "警告"}));
  ASSERT_EQ(stdout_payloads.size(), 4u);
  EXPECT_EQ(to_compact_json(stdout_payloads[0]),
            fmt::format(R"({{"event":{{"connectionId":{},"type":"agent_start"}},"sequence":1,"taskId":"T"}})", generation));
  EXPECT_EQ(stdout_payloads[1]["event"]["text"], "hi");
  EXPECT_EQ(stdout_payloads[2]["event"]["type"], "agent_settled");
  // A command response has no event object, so unlike the first payload it carries no
  // connectionId.
  EXPECT_EQ(to_compact_json(stdout_payloads[3]), R"({"id":"p1","result":{"ok":true}})");

  // The settled stage has no deadline any more; the sequence is counted.
  EXPECT_EQ(fixture.cells("T")->stage_deadline_ms.load(), 0u);
  // The response that came last has no sequence, so the value stays at that of the third event.
  EXPECT_EQ(fixture.status("T")["lastSequence"], 3);
}

TEST(RuntimeOutputTest, EndOfOutputReportsRuntimeExitAndUnregisters) {
  RuntimeFixture fixture;
  // A CRLF line, an event with its own connectionId and a last line without a line feed.
  fixture.start("T", {"--line", event_line("T", "turn_start", 5) + "\r",
                      "--line", R"({"taskId":"T","event":{"type":"custom","connectionId":"mine"}})",
                      "--hex", "7b226964223a312c226572726f72223a7b7d7d",  // {"id":1,"error":{}}
                      "--exit", "0"});
  ASSERT_TRUE(fixture.host->wait_for_type("runtime_exit"));
  ASSERT_TRUE(fixture.wait_until_gone("T"));
  EXPECT_FALSE(fixture.workspaces.lookup("T").value().has_value());

  auto const envelopes = fixture.host->task_events();
  // Three output lines plus the closing runtime_exit. The third shows that text left without a
  // line feed when the output ends still counts as a line.
  ASSERT_EQ(envelopes.size(), 4u);
  EXPECT_EQ(RecordingHost::event_type(envelopes[0]), "turn_start");
  // A connectionId that the event already has is kept, not replaced by the generation.
  EXPECT_EQ(envelopes[1]["payload"]["event"]["connectionId"], "mine");
  EXPECT_EQ(to_compact_json(envelopes[2]["payload"]), R"({"error":{},"id":1})");
  EXPECT_EQ(envelopes[3]["payload"]["event"]["message"], "Pi Runtime 输出通道已关闭");
}

TEST(RuntimeOutputTest, EachProtocolErrorEndsTheProcessWithExactlyOneRuntimeError) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // The numbers in the messages follow from the input. The text {"taskId": is 10 characters long,
  // so parsing stops at column 10; 300 spaces plus {} make 302 bytes, over the limit of 256 set
  // below. In the sequence case the first 3 is accepted and the second fails, because a sequence
  // must grow. The byte ff cannot occur in UTF-8.
  std::vector<Case> const cases = {
      {{"--line", ""}, "输出不是有效 JSON：EOF while parsing a value at line 1 column 0"},
      {{"--line", "{\"taskId\":"}, "输出不是有效 JSON：EOF while parsing a value at line 1 column 10"},
      {{"--line", R"({"event":{"type":"x"}})"}, "Pi Runtime 事件缺少 taskId"},
      {{"--line", event_line("other", "x", 1)}, "Pi Runtime taskId 不匹配：other"},
      {{"--line", R"({"taskId":"T","event":"agent_start"})"}, "Pi Runtime event.type 缺失"},
      {{"--line", event_line("T", "x", 3), "--line", event_line("T", "x", 3)}, "Pi Runtime sequence 非递增：3 <= 3"},
      {{"--line", R"({"id":"r"})"}, "Pi Runtime 输出既不是事件也不是命令响应"},
      {{"--hex", "ff0a"}, "stdout 读取失败：stream did not contain valid UTF-8"},
      {{"--line", std::string(300, ' ') + "{}"}, "stdout 读取失败：line longer than 256 bytes"},
  };
  // All at once: each stand-in takes a while to start.
  std::vector<std::unique_ptr<RuntimeFixture>> fixtures;
  std::vector<std::uint64_t> generations;
  for (auto const& c : cases) {
    fixtures.push_back(std::make_unique<RuntimeFixture>(PiRuntimeSettings{.max_output_line_bytes = 256}));
    auto arguments = c.arguments;
    arguments.push_back("--tick");  // keeps writing: nothing after the error may be shown
    arguments.push_back("5");
    generations.push_back(fixtures.back()->start("T", arguments));
  }
  for (std::size_t index = 0; index < cases.size(); ++index) {
    SCOPED_TRACE(cases[index].message);
    auto& fixture = *fixtures[index];
    ASSERT_TRUE(fixture.host->wait_for_type("runtime_error"));
    ASSERT_TRUE(fixture.wait_until_gone("T"));
    // The absence of output cannot be waited for, so this pause gives late lines a chance to be
    // recorded and counted.
    std::this_thread::sleep_for(20ms);

    std::vector<Json> errors;
    std::size_t after_error = 0;
    for (auto const& envelope : fixture.host->task_events()) {
      // Tested before the error is stored, so the first error does not count itself, while
      // anything recorded later does.
      if (!errors.empty()) ++after_error;
      if (RecordingHost::event_type(envelope) == "runtime_error") errors.push_back(envelope["payload"]);
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(after_error, 0u);
    EXPECT_EQ(to_compact_json(errors[0]),
              to_compact_json(Json{{"event", {{"connectionId", generations[index]},
                                              {"message", cases[index].message}, {"phase", "protocol"},
                                              {"terminalCandidate", true}, {"type", "runtime_error"}}}}));
    EXPECT_FALSE(fixture.workspaces.lookup("T").value().has_value());
  }
}

TEST(RuntimeOutputTest, AStaleReaderLeavesTheNewerProcessAlone) {
  RuntimeFixture fixture;
  auto const old_generation = fixture.start("T", {"--no-read"});
  // As creation does with a replaced process: the old entry leaves the registry, a new process takes the id.
  std::optional<PiTaskProcess> old_process;
  {
    auto processes = fixture.state.lock();
    // The entry is moved out before the erase, so the old child stays under the test's control
    // after its id is free. The inner scope releases the registry before the next start.
    old_process.emplace(std::move((*processes)->at("T")));
    (*processes)->erase("T");
  }
  auto const new_generation = fixture.start("T", {"--no-read"});
  ASSERT_GT(new_generation, old_generation);

  (void)old_process->child.kill_group();  // the old reader reaches the end of its output
  old_process->child.wait();
  // Gives the old reader time to react to the end of its output; a wrong removal of the new entry
  // would show in the checks below.
  std::this_thread::sleep_for(100ms);
  terminate_pi_process(std::move(*old_process));

  auto const status = fixture.status("T");
  EXPECT_EQ(status["generation"], new_generation);
  EXPECT_TRUE(status["alive"].get<bool>());
  EXPECT_TRUE(fixture.workspaces.lookup("T").value().has_value());
  EXPECT_TRUE(fixture.host->task_events().empty());  // the old "runtime_exit" is not shown
}

TEST(RuntimeOutputTest, ABlockedChildNoLongerBlocksOtherTasks) {
  RuntimeFixture fixture(PiRuntimeSettings{.close_wait = 200ms});
  fixture.start("stuck", {"--no-read"});
  fixture.start("busy");
  // A frame far larger than the pipe: its writer waits for a child that never reads.
  Json big{{"requestId", "big"}, {"text", std::string(4 << 20, 'x')}};
  // The send needs its own thread because it blocks until the close below ends the child. It takes
  // over big, which the main thread must not use afterwards.
  std::thread writer([&] {
    auto sent = send_pi_command(*fixture.host, fixture.state, "stuck", "prompt", std::move(big));
    EXPECT_FALSE(sent);
    if (!sent) {
      EXPECT_TRUE(sent.error().starts_with("Pi Runtime 写入失败：")) << sent.error();
    }
  });
  // The writer is under way once the child's input pipe holds part of the frame.
  pid_t pid = -1;
  // With a job launcher the registered pid is the launcher's, so runtime_pid looks for its child
  // and gives -1 if none appears in time.
  for (int attempt = 0; attempt < 2000 && pid <= 0; ++attempt) {
    pid = fixture.runtime_pid("stuck");
    if (pid <= 0) std::this_thread::sleep_for(5ms);
  }
  // Opening the descriptor through /proc gives a second read end of the same pipe. FIONREAD then
  // tells how many bytes are waiting without consuming them, so the frame is left untouched.
  UniqueFd input(::open(fmt::format("/proc/{}/fd/0", pid).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(input.valid());
  int pending = 0;
  for (int attempt = 0; attempt < 2000 && pending < 4096; ++attempt) {
    ::ioctl(input.get(), FIONREAD, &pending);
    if (pending < 4096) std::this_thread::sleep_for(5ms);
  }
  // This read end must be closed before the child is ended: while a reader remains, the blocked
  // write would not fail with a broken pipe.
  input.reset();
  ASSERT_GE(pending, 4096);

  ASSERT_TRUE(send_pi_command(*fixture.host, fixture.state, "busy", "prompt", Json{{"requestId", "p"}, {"text", "t"}}));
  // wait_for_type does not look at the task id, but the stuck child never reads its prompt, so the
  // event belongs to the busy task.
  EXPECT_TRUE(fixture.host->wait_for_type("agent_settled", 5s));
  EXPECT_TRUE(fixture.status("stuck")["alive"].get<bool>());

  auto const started = std::chrono::steady_clock::now();
  ASSERT_TRUE(close_pi_task(*fixture.host, fixture.state, fixture.workspaces, "stuck"));
  // The bound leaves room above the 200 ms close_wait but fails if closing has to wait for the
  // blocked writer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  writer.join();
  EXPECT_FALSE(fixture.status("stuck")["present"].get<bool>());
}

TEST(RuntimeOutputTest, KillingTheGroupEndsTheGrandchild) {
  RuntimeFixture fixture;
  auto const pid_file = fixture.temp.path() / "grandchild.pid";
  fixture.start("T", {"--grandchild", pid_file.string()});
  // The file can exist before the pid is written to it, so an empty file also means waiting.
  while (!std::filesystem::exists(pid_file) || read_file_text(pid_file).value_or("").empty()) {
    std::this_thread::sleep_for(5ms);
  }
  pid_t const grandchild = std::stoi(read_file_text(pid_file).value());
  // Signal 0 delivers nothing and only checks that the process exists, so the later result cannot
  // come from a grandchild that never ran.
  ASSERT_EQ(::kill(grandchild, 0), 0);

  reap_pi_processes(*fixture.host, fixture.state);
  bool ended = false;
  for (int attempt = 0; attempt < 400 && !ended; ++attempt) {
    // Gone, or a zombie waiting for init.
    auto const stat = read_file_text(fmt::format("/proc/{}/stat", grandchild));
    // In the stat file the state letter follows the program name in parentheses, so ") Z" marks a
    // zombie. An unreadable file counts as ended, since the entry disappears with the process.
    ended = !stat || stat->find(") Z") != std::string::npos;
    if (!ended) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace orv
