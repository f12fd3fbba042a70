/*
 * Checks a long-running goal that is held in memory and mirrored in a JSON file. The tests start
 * with the file's exact text and the loader's refusals, then drive the commands through a harness,
 * and finally call the rule functions on a store with a fake clock. A change goes from command to
 * store to file, so many tests compare the returned goal with both the stored one and the file
 * text. The last tests make the write or the lock fail and check that the previous goal survives.
 */
#include "workspace/goals.h"

#include <chrono>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shell/setup_app.h"
#include "support/files.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/workspace/workspace_command_harness.h"
#include "workspace/goal_commands.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using orv::testing::FakeClock;
using orv::testing::TempDir;
using namespace std::chrono_literals;

constexpr std::uint64_t kStartMs = 1'735'787'045'000;  // the fake clock's default time

// Fails every rename while installed: the staged write can then neither create nor replace the goal file.
class RefusingRenames : public FileOperations {
 public:
  // Installs itself for the length of its scope. The destructor resets the hook to null and not to
  // an earlier object, so two of these must not be nested. Operations other than rename keep the
  // behaviour of the base class.
  RefusingRenames() { set_file_operations_for_testing(this); }
  ~RefusingRenames() override { set_file_operations_for_testing(nullptr); }
  Status rename(fs::path const&, fs::path const&) override { return fail("rename refused (os error 13)"); }
};

// The values are picked to strain the writer: quotes, a backslash, a line break, text outside
// ASCII, an empty string and the largest unsigned 64-bit number, which a detour through a signed
// or floating type would damage.
GoalState sample_goal() {
  return GoalState{.id = "1700000000000",
                   .objective = "整理 \"报告\"",
                   .success_criteria = "通过\\审核",
                   .context = "",
                   .status = "paused",
                   .checkpoints = {{.id = 1, .title = "第一步", .detail = "读", .done = true},
                                   {.id = 2, .title = "第二步", .detail = "写\n完", .done = false}},
                   .current_checkpoint = 1,
                   .created_at = 1700000000000,
                   .updated_at = 1700000000123,
                   .input_tokens = 18446744073709551615ULL,
                   .output_tokens = 7};
}

TEST(GoalFile, WritesTheExactLayoutAndReadsItBack) {
  // The comparison is byte for byte, so key order, two-space indentation, unescaped Chinese text
  // and the absence of a final line break are all part of the format.
  EXPECT_EQ(goal_file_text(sample_goal()),
            "{\n"
            "  \"id\": \"1700000000000\",\n"
            "  \"objective\": \"整理 \\\"报告\\\"\",\n"
            "  \"successCriteria\": \"通过\\\\审核\",\n"
            "  \"context\": \"\",\n"
            "  \"status\": \"paused\",\n"
            "  \"checkpoints\": [\n"
            "    {\n"
            "      \"id\": 1,\n"
            "      \"title\": \"第一步\",\n"
            "      \"detail\": \"读\",\n"
            "      \"done\": true\n"
            "    },\n"
            "    {\n"
            "      \"id\": 2,\n"
            "      \"title\": \"第二步\",\n"
            "      \"detail\": \"写\\n完\",\n"
            "      \"done\": false\n"
            "    }\n"
            "  ],\n"
            "  \"currentCheckpoint\": 1,\n"
            "  \"createdAt\": 1700000000000,\n"
            "  \"updatedAt\": 1700000000123,\n"
            "  \"inputTokens\": 18446744073709551615,\n"
            "  \"outputTokens\": 7\n"
            "}");
  // A goal without checkpoints writes the empty list on one line, and the given time fills both
  // time fields.
  EXPECT_EQ(goal_file_text(placeholder_goal(5)),
            "{\n"
            "  \"id\": \"empty\",\n"
            "  \"objective\": \"尚未创建目标\",\n"
            "  \"successCriteria\": \"点击“新建目标”开始长期任务。\",\n"
            "  \"context\": \"\",\n"
            "  \"status\": \"idle\",\n"
            "  \"checkpoints\": [],\n"
            "  \"currentCheckpoint\": 0,\n"
            "  \"createdAt\": 5,\n"
            "  \"updatedAt\": 5,\n"
            "  \"inputTokens\": 0,\n"
            "  \"outputTokens\": 0\n"
            "}");

  TempDir temp;
  // Neither "missing" nor "app" exists yet, so the first write has to create both levels.
  auto const path = temp.path() / "missing" / "app" / "goal-state.json";
  GoalStore store(path);
  // The second round writes over the first goal's file, so replacing is covered as well as
  // creating.
  for (auto const& goal : {sample_goal(), placeholder_goal(5)}) {
    ASSERT_TRUE(persist_goal_state(store, goal));  // creates the missing folders
    EXPECT_EQ(testing::file_text(path), goal_file_text(goal));
    auto loaded = load_goal_store(path);
    EXPECT_EQ(*loaded->current().lock().value(), std::optional<GoalState>(goal));
  }
}

// Loading is all or nothing: one bad field discards the whole goal instead of filling in a
// default. The file keeps its bytes, so a user's data is not overwritten just by starting the
// program.
TEST(GoalLoad, AnyUnreadableFileGivesNoGoalAndStaysUntouched) {
  auto const valid = goal_file_text(sample_goal());
  auto const without_output_tokens = [&] {
    auto json = to_json(sample_goal());
    json.erase("outputTokens");
    return to_pretty_json(json);
  }();
  auto const with_number = [&](std::string_view key, std::string_view number) {
    auto text = valid;
    // Skips the two quotes, the colon and the space around the key, hence the 4. For "createdAt"
    // the number starts 9 + 4 = 13 characters after the opening quote. The number is taken to end
    // at the next comma, so the helper does not fit the last key, outputTokens.
    auto const at = text.find(fmt::format("\"{}\": ", key)) + key.size() + 4;
    text.replace(at, text.find(',', at) - at, number);
    return text;
  };
  std::string repeated_key = valid;
  // Position 2 is just after the opening brace and its line break. The text stays well-formed JSON
  // but now holds "status" twice.
  repeated_key.insert(2, "\"status\": \"running\",\n  ");

  struct Case {
    std::string name;
    std::optional<std::string> content;  // nothing: no file
  };
  // Each row breaks one rule. 18446744073709551616 is one more than an unsigned 64-bit number can
  // hold, and the array row has a checkpoint without its done value. A file that says null is also
  // read as no goal, even with blanks around it.
  for (Case const& c : std::vector<Case>{
           {"no file", std::nullopt},
           {"null", " \n\tnull \r\n"},
           {"missing outputTokens", without_output_tokens},
           {"negative number", with_number("createdAt", "-1")},
           {"fractional number", with_number("updatedAt", "1.5")},
           {"number beyond u64", with_number("inputTokens", "18446744073709551616")},
           {"second value", valid + "\n{}"},
           {"not UTF-8", [&] {
              auto text = valid;
              // Replaces the three bytes of one character with three bytes that cannot occur in
              // UTF-8, so the length and the JSON structure stay the same.
              text.replace(text.find("报告"), 3, "\xff\xfe\xfd");
              return text;
            }()},
           {"repeated key", repeated_key},
           {"checkpoint of three values", R"(["1","o","s","c","running",[[1,"t","d"]],0,1,2,3,4])"},
           {"empty", ""},
       }) {
    TempDir temp;
    auto const path = temp.path() / "goal-state.json";
    if (c.content) temp.write("goal-state.json", *c.content);
    auto store = load_goal_store(path);
    // The lock itself succeeds and holds an empty optional: a bad file is no goal, not an error.
    EXPECT_EQ(*store->current().lock().value(), std::nullopt) << c.name;
    if (c.content) {
      EXPECT_EQ(testing::file_text(path), *c.content) << c.name;
    }
  }
}

TEST(GoalLoad, KeepsWhatTheRulesAllowAndWritesItBackAsRead) {
  FakeClock clock;
  TempDir temp;
  auto const path = temp.path() / "goal-state.json";

  // An extra key is read past and gone after the next write.
  auto json = to_json(sample_goal());
  json["comment"] = {{"nested", true}};
  temp.write("goal-state.json", to_pretty_json(json));
  auto store = load_goal_store(path, &clock);
  ASSERT_EQ(*store->current().lock().value(), std::optional<GoalState>(sample_goal()));
  // Resuming forces a write, which is what drops the extra key from the file.
  ASSERT_TRUE(resume_goal(*store));
  EXPECT_EQ(testing::file_text(path).find("comment"), std::string::npos);

  // The array form of eleven values, with a status nobody writes and a position past the plan.
  temp.write("goal-state.json",
             R"(["7","目标","标准","","waiting",[[1,"t","d",false],{"done":true,"id":2,"title":"u","detail":"e"}],9,1,2,3,4])");
  // The file was replaced behind the old store's back, so it has to be loaded into a new one to be
  // seen.
  store = load_goal_store(path, &clock);
  // Copies the goal out. The temporary guard ends with this statement, before pause_goal needs the
  // lock.
  auto loaded = *store->current().lock().value();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->status, "waiting");
  // Position 9 with only two checkpoints is kept, not clamped. Code that uses the position as an
  // index must check it against the list first.
  EXPECT_EQ(loaded->current_checkpoint, 9U);
  EXPECT_EQ(loaded->checkpoints.size(), 2U);
  // The second checkpoint was given as an object with its keys in another order, next to a first
  // one in array form.
  EXPECT_TRUE(loaded->checkpoints[1].done);

  auto paused = pause_goal(*store);
  ASSERT_TRUE(paused);
  // Starts from the loaded goal, so a pause that touched anything but the status and the update
  // time would show up in the comparison.
  GoalState expected = *loaded;
  expected.status = "paused";
  expected.updated_at = kStartMs;
  EXPECT_EQ(*paused, expected);
  EXPECT_EQ(testing::file_text(path), goal_file_text(expected));
  // A second pause: the position past the plan is still carried as it is.
  EXPECT_EQ(pause_goal(*store)->current_checkpoint, 9U);
}

// The commands through the dispatcher, on the store the program places at start-up.
class GoalCommands : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path goal_path() const { return temp.path() / "data" / "goal-state.json"; }
};

TEST_F(GoalCommands, EveryCommandOnNoGoal) {
  orv::testing::WorkspaceCommandHarness harness(temp.path() / "data");
  // With no goal the answer is a successful null, unlike the commands below, which refuse.
  EXPECT_EQ(harness.call("goal_get"), Result<Json>(Json(nullptr)));
  for (auto const& [name, body] : std::vector<std::pair<std::string, Json>>{
           {"goal_pause", Json::object()},
           {"goal_resume", Json::object()},
           {"goal_complete", Json::object()},
           {"goal_toggle_checkpoint", {{"index", 0u}}}}) {
    EXPECT_EQ(harness.call(name, body), Result<Json>(fail("当前没有目标"))) << name;
  }
  // Starting the harness on a missing folder must not create it either.
  EXPECT_FALSE(fs::exists(temp.path() / "data")) << "nothing is written for a refused command";

  auto cleared = harness.call("goal_clear");
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ((*cleared)["id"], "empty");
  // Clearing stores the placeholder as a real goal, so goal_get no longer answers null.
  EXPECT_EQ(harness.call("goal_get"), cleared);
  EXPECT_TRUE(fs::exists(goal_path())) << "the application data folder is created";
}

TEST_F(GoalCommands, ArgumentsAreCheckedByTheFramework) {
  orv::testing::WorkspaceCommandHarness harness(temp.path() / "data");
  // The context may be empty text, but its key has to be present.
  Json const without_context = {{"objective", "a"}, {"successCriteria", "b"}};
  auto refused = harness.call("goal_set", {{"input", without_context}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid args `input` for command `goal_set`: missing field `context`");
  // A number is not converted to text; the error names the type it found.
  refused = harness.call("goal_set", {{"input", {{"objective", "a"}, {"successCriteria", 1}, {"context", ""}}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid args `input` for command `goal_set`: invalid type: integer `1`, expected a string");
  EXPECT_FALSE(harness.call("goal_set", Json::object()));

  // The array gives the values in field order: objective, success criteria, context. It also
  // leaves a goal in place, so the refusals below cannot come from the lack of one.
  ASSERT_TRUE(harness.call("goal_set", {{"input", {"a", "b", ""}}})) << "the array form";
  for (Json const& index : {Json(-1), Json(1.5), Json("1"), Json(nullptr)}) {
    auto answer = harness.call("goal_toggle_checkpoint", {{"index", index}});
    ASSERT_FALSE(answer) << index;
    EXPECT_TRUE(answer.error().starts_with("invalid args `index` for command `goal_toggle_checkpoint`")) << answer.error();
  }
}

TEST_F(GoalCommands, TheSetupHookPlacesTheStoreLoadedFromTheDataFolder) {
  temp.write("data/goal-state.json", goal_file_text(sample_goal()));
  HeadlessApp app(HeadlessApp::Paths{.app_data_dir = temp.path() / "data", .app_log_dir = {}, .resource_dir = {}});
  // Calls the start-up step by itself, without the harness, and then looks the store up in the
  // application state by its type.
  SetupServices{}.manage_goal_store(app, temp.path() / "data");
  auto store = app.state().try_get<GoalStore>();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->path(), goal_path());
  EXPECT_EQ(current_goal(*store), Result<std::optional<GoalState>>(sample_goal()));
}

TEST_F(GoalCommands, AGoalSurvivesARestart) {
  Json set;
  {
    // The inner scope ends the first harness before a second one opens the same folder, so the
    // goal can only come back through the file.
    orv::testing::WorkspaceCommandHarness harness(temp.path() / "data");
    auto answer = harness.call("goal_set", {{"input", {{"objective", "目标"}, {"successCriteria", "完成"}, {"context", "c"}}}});
    ASSERT_TRUE(answer) << answer.error();
    set = *answer;
    ASSERT_TRUE(harness.call("goal_toggle_checkpoint", {{"index", 0u}}));
    // Read again after the toggle, because the answer to goal_set does not yet contain it.
    set = harness.call("goal_get").value();
  }
  orv::testing::WorkspaceCommandHarness restarted(temp.path() / "data");
  EXPECT_EQ(restarted.call("goal_get"), Result<Json>(set));
  // Position 1 shows that the toggle of checkpoint 0 was saved, not just the goal as first set.
  EXPECT_EQ(set["currentCheckpoint"], 1);
}

// The rules with a fake clock, on a store of its own.
class GoalRules : public ::testing::Test {
 protected:
  FakeClock clock;
  TempDir temp;
  // Declared after the clock and the folder because its initialiser uses both, and it is therefore
  // destroyed before them. It starts without a goal and reads no file.
  GoalStore store{temp.path() / "goal-state.json", std::nullopt, &clock};

  std::optional<GoalState> current() { return *store.current().lock().value(); }
  std::string file() { return testing::file_text(store.path()); }
};

TEST_F(GoalRules, SetRefusesBlanksAndStoresTextsUntrimmed) {
  // The rows with U+3000 would pass a check that knows only ASCII blanks.
  for (auto const& [objective, criteria] : std::vector<std::pair<std::string, std::string>>{
           {"", "b"}, {"a", ""}, {"   ", "b"}, {"\u3000\u3000", "b"}, {"a", "\t\n\u3000 "}}) {
    EXPECT_EQ(set_goal(store, {objective, criteria, ""}), Result<GoalState>(fail("目标和成功条件不能为空"))) << objective;
  }
  // A refused goal must not leave a file behind.
  EXPECT_FALSE(fs::exists(store.path()));

  // Blanks are trimmed only to decide whether a text is empty; what gets stored is the original.
  // The context is exempt from that check and may be blank.
  auto goal = set_goal(store, {"\u3000 写报告 ", " 审核通过\n", "  "});
  ASSERT_TRUE(goal) << goal.error();
  EXPECT_EQ(goal->objective, "\u3000 写报告 ");
  EXPECT_EQ(goal->success_criteria, " 审核通过\n");
  EXPECT_EQ(goal->context, "  ");
  // The id is the creation time in milliseconds as decimal text, so it is unique only across
  // different milliseconds.
  EXPECT_EQ(goal->id, std::to_string(kStartMs));
  EXPECT_EQ(goal->status, "running");
  EXPECT_EQ(goal->checkpoints, default_goal_plan());
  EXPECT_EQ(goal->created_at, kStartMs);
  EXPECT_EQ(goal->updated_at, kStartMs);
  EXPECT_EQ(current(), goal.value());
  EXPECT_EQ(file(), goal_file_text(*goal));

  // A second set in the same millisecond replaces it with the same id; a later one gets a new id and plan.
  ASSERT_TRUE(toggle_goal_checkpoint(store, 0));
  auto again = set_goal(store, {"b", "c", "d"});
  EXPECT_EQ(again->id, goal->id);
  // Checkpoint 0 was marked done just before, so an equal default plan shows that setting a goal
  // discards earlier progress.
  EXPECT_EQ(again->checkpoints, default_goal_plan());
  clock.advance(5ms);
  EXPECT_EQ(set_goal(store, {"b", "c", "d"})->id, std::to_string(kStartMs + 5));
}

TEST_F(GoalRules, ToggleMovesThePositionAndNeverTheStatus) {
  ASSERT_TRUE(set_goal(store, {"a", "b", ""}));
  struct Step {
    std::uint64_t index;
    std::uint64_t position;
    std::vector<bool> done;
  };
  // The steps build on each other. Marking 0, 1 and 2 moves the position to the next checkpoint,
  // while marking 3, the last, leaves it at 3. Toggling 1 again unmarks it and moves the position
  // back to 1, though 2 and 3 stay done. Index 7 is past the plan and changes neither. The largest
  // index guards against adding one before the range check, which would wrap to 0.
  for (Step const& step : std::vector<Step>{{0, 1, {true, false, false, false}},
                                            {1, 2, {true, true, false, false}},
                                            {2, 3, {true, true, true, false}},
                                            {3, 3, {true, true, true, true}},
                                            {1, 1, {true, false, true, true}},
                                            {7, 1, {true, false, true, true}},
                                            {UINT64_MAX, 1, {true, false, true, true}}}) {
    // Moving the clock at every step makes a stale update time visible, including in the two steps
    // that toggle nothing.
    clock.advance(1ms);
    auto goal = toggle_goal_checkpoint(store, step.index);
    ASSERT_TRUE(goal) << goal.error();
    EXPECT_EQ(goal->current_checkpoint, step.position) << step.index;
    std::vector<bool> done;
    for (auto const& checkpoint : goal->checkpoints) done.push_back(checkpoint.done);
    EXPECT_EQ(done, step.done) << step.index;
    EXPECT_EQ(goal->status, "running");
    EXPECT_EQ(goal->updated_at, unix_millis(clock.now())) << "moves even when nothing is toggled";
    EXPECT_EQ(file(), goal_file_text(*goal));
  }
}

TEST_F(GoalRules, PauseResumeCompleteAndClear) {
  ASSERT_TRUE(set_goal(store, {"a", "b", "c"}));
  clock.advance(1ms);
  EXPECT_EQ(pause_goal(store)->status, "paused");
  auto completed = complete_goal(store);
  EXPECT_EQ(completed->status, "completed");
  // The default plan has four checkpoints, so completing puts the position on the last index, 3.
  EXPECT_EQ(completed->current_checkpoint, 3U);
  for (auto const& checkpoint : completed->checkpoints) EXPECT_TRUE(checkpoint.done);
  auto resumed = resume_goal(store);
  EXPECT_EQ(resumed->status, "running") << "a completed goal can run again";
  // Resuming changes the status but does not unmark the checkpoints that completion marked.
  EXPECT_EQ(resumed->checkpoints, completed->checkpoints);
  EXPECT_EQ(resumed->created_at, kStartMs);
  EXPECT_EQ(resumed->updated_at, kStartMs + 1);

  // Clearing twice writes a fresh placeholder each time; the placeholder takes the other commands too.
  auto first = clear_goal(store);
  clock.advance(3ms);
  auto second = clear_goal(store);
  // The clock has moved 1 ms since the goal was set and moves 3 ms more before the second clear,
  // which gives the offsets 1 and 4.
  EXPECT_EQ(*first, placeholder_goal(kStartMs + 1));
  EXPECT_EQ(*second, placeholder_goal(kStartMs + 4));
  EXPECT_EQ(file(), goal_file_text(*second));
  EXPECT_EQ(pause_goal(store)->status, "paused");
  auto done = complete_goal(store);
  EXPECT_EQ(done->status, "completed");
  EXPECT_TRUE(done->checkpoints.empty());
  // With an empty plan the last index cannot be computed as size minus one, since that would wrap
  // in unsigned arithmetic. The position has to stay 0.
  EXPECT_EQ(done->current_checkpoint, 0U);
}

TEST_F(GoalRules, AClockBefore1970StampsZero) {
  // Five seconds before the epoch is a negative count, which a plain conversion to an unsigned
  // number would turn into a huge time. The stamp is held at zero instead.
  clock.set_now(std::chrono::system_clock::time_point(-5s));
  auto goal = set_goal(store, {"a", "b", ""});
  EXPECT_EQ(goal->id, "0");
  EXPECT_EQ(goal->created_at, 0U);
  EXPECT_EQ(clear_goal(store)->updated_at, 0U);
}

TEST_F(GoalRules, AFailedWriteLeavesTheGoalAsItWas) {
  auto running = set_goal(store, {"a", "b", ""});
  ASSERT_TRUE(running);
  // Moves the time on, so that an update time leaking from a failed command would differ from the
  // stored one.
  clock.advance(10ms);
  {
    RefusingRenames refusing;
    auto paused = pause_goal(store);
    ASSERT_FALSE(paused);
    EXPECT_NE(paused.error().find("rename refused"), std::string::npos) << paused.error();
    // The error text comes from the failed write, so it is the same whichever command caused it.
    EXPECT_EQ(set_goal(store, {"x", "y", "z"}).error(), paused.error());
    EXPECT_FALSE(clear_goal(store));
    EXPECT_FALSE(toggle_goal_checkpoint(store, 0));
  }
  // The goal in memory may change only once the write has succeeded; otherwise memory and file
  // would disagree until the next start.
  EXPECT_EQ(current(), running.value()) << "still running with the old updatedAt";
  EXPECT_EQ(file(), goal_file_text(*running));
  // Lists the folder to show that the failed writes left no staged file beside the goal.
  std::set<std::string> names;
  for (auto const& entry : fs::directory_iterator(temp.path())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"goal-state.json"});

  // With no goal before, a failed set leaves none.
  GoalStore empty(temp.path() / "other.json", std::nullopt, &clock);
  // Covers the other path of the write, where no file exists yet to be replaced.
  RefusingRenames refusing;
  EXPECT_FALSE(set_goal(empty, {"a", "b", ""}));
  EXPECT_EQ(*empty.current().lock_ignoring_poison(), std::nullopt);
}

TEST_F(GoalRules, APoisonedStoreAnswersEachCommandsOwnText) {
  ASSERT_TRUE(set_goal(store, {"a", "b", ""}));
  // From here on the ordinary lock reports an error, and each command turns it into its own
  // message.
  store.current().poison_for_testing();
  EXPECT_EQ(current_goal(store).error(), "无法读取目标状态");
  // Blank input is refused before the lock is tried, so this text wins even on a poisoned store.
  // The same call with valid input, below, gets as far as the lock.
  EXPECT_EQ(set_goal(store, {" ", "b", ""}).error(), "目标和成功条件不能为空") << "the input is checked first";
  EXPECT_EQ(set_goal(store, {"a", "b", ""}).error(), "无法写入目标状态");
  EXPECT_EQ(clear_goal(store).error(), "无法清除目标状态");
  EXPECT_EQ(pause_goal(store).error(), "目标状态锁已损坏");
  EXPECT_EQ(resume_goal(store).error(), "目标状态锁已损坏");
  EXPECT_EQ(complete_goal(store).error(), "目标状态锁已损坏");
  EXPECT_EQ(toggle_goal_checkpoint(store, 0).error(), "目标状态锁已损坏");
  // Reads past the poison to show that none of the refused commands changed the goal.
  EXPECT_EQ(store.current().lock_ignoring_poison()->value().status, "running");
}

}  // namespace
}  // namespace orv
