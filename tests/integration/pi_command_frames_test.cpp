#include "agent_runtime/pi_command_frames.h"

#include <gtest/gtest.h>

#include "tests/integration/pi_stand_in.h"
#include "support/crypto.h"
#include "tests/support/fake_clock.h"

namespace orv {
namespace {

using namespace orv::testing;

// Random bytes of one fixed value, so generated frame ids are known.
class FixedRandom final : public RandomSource {
 public:
  Status fill(std::span<std::uint8_t> out) override {
    std::fill(out.begin(), out.end(), std::uint8_t{0xab});
    return ok();
  }
};

class CommandFramesTest : public ::testing::Test {
 protected:
  // The hook holds a pointer to a member of this fixture, so TearDown must clear it before the
  // member is destroyed.
  void SetUp() override { set_random_source_for_testing(&random_); }
  void TearDown() override { set_random_source_for_testing(nullptr); }

  // Starts a stand-in that records what it reads and answers nothing.
  void start_recorder(std::string const& task_id) {
    record_ = fixture_.temp.path() / "frames.txt";
    fixture_.start(task_id, {"--record", record_.string(), "--silent"});
  }
  // Waits until the stand-in has recorded `bytes` bytes.
  std::string recorded(std::size_t bytes) const {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      std::error_code error;
      if (std::filesystem::exists(record_) && std::filesystem::file_size(record_, error) >= bytes) {
        return read_file_text(record_).value();
      }
      std::this_thread::sleep_for(5ms);
    }
    // Out of time: whatever was recorded is returned, so the caller's comparison fails and shows
    // how far it got.
    return read_file_text(record_).value_or("");
  }

  // Declared before `fixture_`, so it is destroyed after it.
  FixedRandom random_;
  // Without a job: a runtime that exits while a grandchild keeps its output open stays registered only there.
  RuntimeFixture fixture_{PiRuntimeSettings{.job_launcher = std::filesystem::path()}};
  std::filesystem::path record_;
};

TEST_F(CommandFramesTest, FramesArriveByteExactWithTheIdRuleAndPayloadMerge) {
  // The random source is already fixed here, so this is the same uuid that every generated id in
  // the frames below contains.
  std::string const uuid = uuid_v4().value();
  start_recorder("T");
  struct Case {
    std::string command;
    Json payload;
    std::string frame;
  };
  // The expected frames list their keys in alphabetical order, whatever the order in the payload.
  std::vector<Case> const cases = {
      {"abort", Json{{"requestId", "abort:T"}}, R"({"command":"abort","id":"abort:T","requestId":"abort:T","taskId":"T"})"},
      {"close", Json{{"requestId", "close:T"}}, R"({"command":"close","id":"close:T","requestId":"close:T","taskId":"T"})"},
      // A blank requestId gives a generated id and stays as given.
      {"prompt", Json{{"requestId", "   "}, {"text", "你好"}},
       R"({"command":"prompt","id":"T-prompt-)" + uuid + R"(","requestId":"   ","taskId":"T","text":"你好"})"},
      // A requestId with text is the id, spaces kept.
      {"prompt", Json{{"requestId", " a "}}, R"({"command":"prompt","id":" a ","requestId":" a ","taskId":"T"})"},
      {"prompt", Json{{"requestId", 7}}, R"({"command":"prompt","id":"T-prompt-)" + uuid + R"(","requestId":7,"taskId":"T"})"},
      {"prompt", Json{{"requestId", nullptr}}, R"({"command":"prompt","id":"T-prompt-)" + uuid + R"(","requestId":null,"taskId":"T"})"},
      // Payload members win on equal keys; a payload that is not an object adds nothing.
      {"tool_result", Json{{"requestId", "r"}, {"taskId", "other"}, {"command", "x"}},
       R"({"command":"x","id":"r","requestId":"r","taskId":"other"})"},
      {"custom", Json::array({1, 2}), R"({"command":"custom","id":"T-custom-)" + uuid + R"(","taskId":"T"})"},
  };
  std::string expected;
  for (auto const& c : cases) {
    // All the frames go to one task, one line each, so the single comparison at the end also
    // checks their order and the line feed after each.
    ASSERT_TRUE(send_pi_command(*fixture_.host, fixture_.state, "T", c.command, c.payload)) << c.frame;
    expected += c.frame + "\n";
  }
  EXPECT_EQ(recorded(expected.size()), expected);
}

TEST_F(CommandFramesTest, StageDeadlinePerCommandAndEveryFrameCountsAsActivity) {
  auto clock = std::make_shared<FakeClock>();
  // A fixture of its own, because the shared one is not built with the fake clock.
  RuntimeFixture fixture(PiRuntimeSettings{.clock = clock});
  fixture.start("T", {"--silent"});
  auto const cells = fixture.cells("T");
  std::uint64_t const now_ms = static_cast<std::uint64_t>(unix_millis(clock->now()));
  struct Case {
    std::string command;
    std::uint64_t deadline_ms;
  };
  // Each command replaces the deadline left by the one before: "close" turns the 10,000 of "abort"
  // into 0, and the second "abort" brings the 180,000 of "tool_result" back down to 10,000.
  for (auto const& [command, deadline_ms] : std::vector<Case>{
           {"abort", 10'000}, {"close", 0}, {"create", 15'000}, {"prompt", 180'000}, {"tool_result", 180'000},
           {"abort", 10'000}, {"other", 0}}) {
    clock->advance(1s);
    ASSERT_TRUE(send_pi_command(*fixture.host, fixture.state, "T", command, Json::object()));
    EXPECT_EQ(cells->stage_deadline_ms.load(), deadline_ms) << command;
  }
  // Seven commands, each sent after the clock moved on by one second, put the last activity 7000
  // ms after the start, including the two commands that set no deadline.
  EXPECT_EQ(cells->last_activity_ms.load(), now_ms + 7000);
}

TEST_F(CommandFramesTest, FrameOfExactly32MiBIsWrittenAndOneByteMoreIsRefused) {
  start_recorder("T");
  auto const cells = fixture_.cells("T");
  // The size of the frame with an empty text. Each `x` then adds exactly one byte, since it needs
  // no JSON escaping, so the text built below brings the frame to the limit itself.
  auto const overhead = pi_control_frame("T", "prompt", Json{{"requestId", "r"}, {"text", ""}}).value().size();
  std::string const text(kMaxPiFrameBytes - overhead, 'x');

  ASSERT_TRUE(send_pi_command(*fixture_.host, fixture_.state, "T", "prompt", Json{{"requestId", "r"}, {"text", text}}));
  // The line feed that ends the frame does not count towards the limit, so one byte more than the
  // limit is recorded.
  auto const frame = recorded(kMaxPiFrameBytes + 1);
  EXPECT_EQ(frame.size(), kMaxPiFrameBytes + 1);
  EXPECT_EQ(frame.substr(frame.size() - 4), "x\"}\n");

  // Sets the deadline of "abort", 10 s. Had the refused prompt got as far as the bookkeeping, it
  // would have left 180 s instead.
  ASSERT_TRUE(send_pi_command(*fixture_.host, fixture_.state, "T", "abort", Json::object()));
  auto const deadline = cells->stage_deadline_ms.load();
  auto const activity = cells->last_activity_ms.load();
  auto refused = send_pi_command(*fixture_.host, fixture_.state, "T", "prompt",
                                 Json{{"requestId", "r"}, {"text", text + "x"}});
  ASSERT_FALSE(refused);
  // The size named is 33,554,432 plus the one extra byte.
  EXPECT_EQ(refused.error(), "Pi 控制帧超过 32MiB 上限（33554433 字节），请减少图片体积或数量");
  EXPECT_EQ(cells->stage_deadline_ms.load(), deadline);
  EXPECT_EQ(cells->last_activity_ms.load(), activity);
}

TEST_F(CommandFramesTest, RefusalsInTheirOrderWithTheirLogRecords) {
  // Unknown task.
  auto missing = send_pi_command(*fixture_.host, fixture_.state, "nobody", "prompt", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Pi 任务不存在");

  // A closing task refuses everything but "close".
  start_recorder("T");
  {
    // The inner scope releases the state's lock before the next send, which needs that lock
    // itself.
    auto processes = fixture_.state.lock();
    (*processes)->at("T").mark_closing();
  }
  auto closing = send_pi_command(*fixture_.host, fixture_.state, "T", "prompt", Json::object());
  ASSERT_FALSE(closing);
  EXPECT_EQ(closing.error(), "Pi 任务正在关闭，请稍候");
  EXPECT_TRUE(send_pi_command(*fixture_.host, fixture_.state, "T", "close", Json{{"requestId", "close:T"}}));

  // A child that has exited (its output stays open in a grandchild): the entry stays for its reader.
  fixture_.start("gone", {"--no-read", "--stdout-holder", "--exit", "3"});
  while (fixture_.status("gone")["alive"].get<bool>()) std::this_thread::sleep_for(5ms);
  // Sent only after the status reports the child as dead. Earlier the same call could still find
  // it running.
  auto exited = send_pi_command(*fixture_.host, fixture_.state, "gone", "prompt", Json::object());
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error(), "Pi Runtime 已退出（exit code: 3），请检查 pi-task-log 中的启动错误");
  EXPECT_TRUE(fixture_.status("gone")["present"].get<bool>());

  auto const records = fixture_.log_records();
  // Four sends leave three records: the refusal of the closing task is not logged.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (std::vector<std::string>{"core_task_missing", "nobody", "prompt"}));
  EXPECT_EQ(records[1], (std::vector<std::string>{"core_command_sent", "T", "close"}));

  EXPECT_EQ(records[2], (std::vector<std::string>{"core_child_exited", "gone", "exit code: 3"}));

  // A separate state, so that the shared fixture's lock stays usable. It holds no task "T", yet
  // the error is the lock's, which shows that the lock is checked before the task is looked up.
  PiRuntimeState poisoned_state;
  poisoned_state.poison_for_testing();
  auto poisoned = send_pi_command(*fixture_.host, poisoned_state, "T", "abort", Json::object());
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "Pi Runtime 状态锁失败");
}

}  // namespace
}  // namespace orv
