/*
 * Tests the stored workspace snapshot from the file functions up to the commands. The fixture runs
 * the load and save jobs directly on a temporary data folder and records each call of the history
 * sync hook, so a test can check the answer, the file's text, the folder's contents and the number
 * of syncs together. Other tests replace the file operations to refuse a rename or to stop a write
 * at a chosen step. The last ones go through the command dispatcher, where arguments arrive as
 * JSON.
 */
#include "workspace/durable_workspace_state.h"

#include <fcntl.h>
#include <set>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/headless_app.h"
#include "support/files.h"
#include "tests/support/file_faults.h"
#include "tests/support/temp_dir.h"
#include "workspace/staged_write.h"
#include "tests/unit/workspace/workspace_command_harness.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using orv::testing::TempDir;
using Values = std::map<std::string, std::string>;

// Says that the state file is damaged. Text that does not parse and members of the wrong type
// share this answer; a wrong version and an unknown key have texts of their own.
constexpr char const* kCorrupt = "工作区状态文件已损坏";
constexpr char const* kFileTooLarge = "工作区状态文件超过安全上限";

// Fails the renames whose number (1-based, counted from installation) is listed.
class FailingRenames : public FileOperations {
 public:
  // Installs itself for its own lifetime, so the save under test has to run inside the object's
  // scope. The destructor sets null rather than an earlier object, so two of these must not be
  // nested.
  explicit FailingRenames(std::set<int> failing) : failing_(std::move(failing)) { set_file_operations_for_testing(this); }
  ~FailingRenames() override { set_file_operations_for_testing(nullptr); }
  Status rename(fs::path const& from, fs::path const& to) override {
    // A refused rename is counted as well, so the numbers follow the attempts and not the
    // successes.
    if (failing_.contains(++renames_)) return fail("rename refused");
    return FileOperations::rename(from, to);
  }

 private:
  std::set<int> failing_;
  int renames_ = 0;
};

// Gives each test its own data folder, app and state, with a sync hook that records instead of
// writing history.
class DurableStateTest : public ::testing::Test {
 protected:
  DurableStateTest() {
    fs::create_directories(data());
    state.sync_generated_image_history = [this](AppHandle&, DurableWorkspaceSnapshot const& snapshot) -> Status {
      // Recorded before the failure is answered, so synced counts the calls and not the successes.
      synced.push_back(snapshot);
      if (sync_failure) return fail(*sync_failure);
      return ok();
    };
  }
  fs::path data() const { return temp.path() / "data"; }
  fs::path file() const { return data() / "workspace-state-v1.json"; }
  void store(std::string_view text) const { temp.write("data/workspace-state-v1.json", text); }
  std::string stored() const { return read_file_text(file()).value(); }
  // Every name in the data folder, so a temporary or backup file left behind makes a comparison
  // fail.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(data())) names.insert(entry.path().filename().string());
    return names;
  }
  Result<DurableWorkspaceSnapshot> load() { return durable_workspace_state_load_job(app, state); }
  Result<bool> save(DurableWorkspaceSnapshot const& snapshot) { return durable_workspace_state_save_job(app, state, snapshot); }

  // Must stay above app, whose initialiser already uses its path.
  TempDir temp;
  HeadlessApp app{HeadlessApp::Paths{.app_data_dir = temp.path() / "data", .app_log_dir = {}, .resource_dir = {}}};
  DurableWorkspaceState state;
  std::vector<DurableWorkspaceSnapshot> synced;
  std::optional<std::string> sync_failure;
};

// Each case goes through the same file, and the case's name tells which one failed.
TEST_F(DurableStateTest, ReadsStrictlyAndRenamesLegacyKeys) {
  struct Case {
    std::string name;
    std::string content;
    Result<DurableWorkspaceSnapshot> expected;
  };
  DurableWorkspaceSnapshot const empty;
  // The array form gives version, revision and values in that order. Versions 1.0, -1 and 256
  // count as damage, while 2 is read as a number and then refused as a version. A legacy key gives
  // way when its new name is present too: "new" stays and "old" is dropped. Keys are matched with
  // their case, so a capital O makes one unknown.
  for (auto const& [name, content, expected] : std::vector<Case>{
           {"plain", R"({"version":1,"revision":7,"values":{"quorl-unread-threads":"[\"a\"]"}})",
            DurableWorkspaceSnapshot{1, 7, {{"quorl-unread-threads", "[\"a\"]"}}}},
           {"array form", R"([1, 18446744073709551615, {}])", DurableWorkspaceSnapshot{1, UINT64_MAX, {}}},
           {"extra member", R"({"comment":{"x":[1]},"values":{},"revision":2,"version":1})", DurableWorkspaceSnapshot{1, 2, {}}},
           {"legacy alone", R"({"version":1,"revision":1,"values":{"codex-workspace":"old"}})",
            DurableWorkspaceSnapshot{1, 1, {{"orvendale-workspace", "old"}}}},
           {"legacy beside its new name",
            R"({"version":1,"revision":1,"values":{"codex-workspace":"old","orvendale-workspace":"new","codex-workspaces":"w","codex-pinned-threads":"p"}})",
            DurableWorkspaceSnapshot{1, 1, {{"orvendale-workspace", "new"}, {"orvendale-workspaces", "w"}, {"orvendale-pinned-threads", "p"}}}},
           {"version 1.0", R"({"version":1.0,"revision":1,"values":{}})", fail(kCorrupt)},
           {"version -1", R"({"version":-1,"revision":1,"values":{}})", fail(kCorrupt)},
           {"version 256", R"({"version":256,"revision":1,"values":{}})", fail(kCorrupt)},
           {"version 2", R"({"version":2,"revision":1,"values":{}})", fail("工作区状态版本无效")},
           {"revision fraction", R"({"version":1,"revision":1.5,"values":{}})", fail(kCorrupt)},
           {"revision negative", R"({"version":1,"revision":-3,"values":{}})", fail(kCorrupt)},
           {"number value", R"({"version":1,"revision":1,"values":{"orvendale-workspace":3}})", fail(kCorrupt)},
           {"object value", R"({"version":1,"revision":1,"values":{"orvendale-workspace":{}}})", fail(kCorrupt)},
           {"repeated member", R"({"version":1,"revision":1,"revision":2,"values":{}})", fail(kCorrupt)},
           {"missing member", R"({"version":1,"values":{}})", fail(kCorrupt)},
           {"two elements", R"([1,2])", fail(kCorrupt)},
           {"trailing value", R"({"version":1,"revision":1,"values":{}} {})", fail(kCorrupt)},
           {"unknown key", R"({"version":1,"revision":1,"values":{"Orvendale-workspace":""}})", fail("工作区状态包含未知字段")},
           {"empty file", "", fail(kCorrupt)},
       }) {
    store(content);
    EXPECT_EQ(read_durable_snapshot(file()), expected) << name;
  }
  fs::remove(file());
  EXPECT_EQ(read_durable_snapshot(file()), Result<DurableWorkspaceSnapshot>(empty));
  // A folder in the file's place reads like a missing file: the empty snapshot, not an error.
  fs::create_directory(file());
  EXPECT_EQ(read_durable_snapshot(file()), Result<DurableWorkspaceSnapshot>(empty)) << "a folder of that name";
  EXPECT_EQ(entries(), std::set<std::string>{"workspace-state-v1.json"});
}

TEST_F(DurableStateTest, SixteenMillionIsTheLimitOfEachMeasure) {
  // The file: exactly the limit loads; one byte more is refused on its size (a sparse file, never read).
  std::string const record = R"({"version":1,"revision":4,"values":{}})";
  // Trailing spaces are valid JSON whitespace, so they bring the file to the exact limit without
  // changing its meaning.
  store(record + std::string(kMaxDurableStateBytes - record.size(), ' '));
  EXPECT_EQ(read_durable_snapshot(file()), Result<DurableWorkspaceSnapshot>(DurableWorkspaceSnapshot{1, 4, {}}));
  fs::resize_file(file(), kMaxDurableStateBytes + 1);
  EXPECT_EQ(read_durable_snapshot(file()), Result<DurableWorkspaceSnapshot>(fail(kFileTooLarge)));
  // Four billion does not fit a signed 32-bit number; a size cut down to one would turn negative
  // and slip under the limit.
  fs::resize_file(file(), 4'000'000'000ULL);
  EXPECT_EQ(read_durable_snapshot(file()), Result<DurableWorkspaceSnapshot>(fail(kFileTooLarge)));

  // The entries: keys plus values in bytes.
  std::string const key = "orvendale-workspace";
  // The key's own bytes are taken off the value's length, so the sum is exactly the limit and the
  // one byte added below passes it.
  DurableWorkspaceSnapshot at_limit{1, 0, {{key, std::string(kMaxDurableStateBytes - key.size(), 'x')}}};
  EXPECT_TRUE(validate_durable_snapshot(at_limit));
  at_limit.values[key].push_back('x');
  EXPECT_EQ(validate_durable_snapshot(at_limit), Status(fail("工作区状态超过本地安全上限")));

  // The text to write: within the entry limit, but the escapes make it longer.
  fs::remove(file());
  // Each quote is written as two bytes, so 8,000,000 of them become 16,000,000 before the key and
  // the braces are added.
  DurableWorkspaceSnapshot escaped{1, 0, {{key, std::string(8'000'000, '"')}}};
  EXPECT_EQ(save(escaped), Result<bool>(fail(kFileTooLarge)));
  EXPECT_FALSE(fs::exists(file()));
  // The refusal leaves no temporary file either.
  EXPECT_EQ(entries(), std::set<std::string>{});
}

// Follows one state file through a series of saves; the expected sync count carries over from step
// to step.
TEST_F(DurableStateTest, SavesFollowTheRevisionAndSyncOncePerWrite) {
  EXPECT_EQ(load(), Result<DurableWorkspaceSnapshot>(DurableWorkspaceSnapshot{}));
  ASSERT_EQ(synced.size(), 1U);
  EXPECT_FALSE(fs::exists(file())) << "a load creates nothing";

  // A missing file counts as revision 0, so a first save with revision 0 is not lower and is
  // written.
  DurableWorkspaceSnapshot first{1, 0, {{"orvendale-workspace", "路径 \"甲\""}, {"quorl-unread-threads", "[]"}}};
  EXPECT_EQ(save(first), Result<bool>(true));
  // The text is compact, with the members in a fixed order, the keys sorted and Chinese characters
  // left unescaped.
  EXPECT_EQ(stored(), R"({"version":1,"revision":0,"values":{"orvendale-workspace":"路径 \"甲\"","quorl-unread-threads":"[]"}})");
  EXPECT_EQ(synced.size(), 2U);

  DurableWorkspaceSnapshot same{1, 0, {{"orvendale-pinned-threads", "x"}}};
  EXPECT_EQ(save(same), Result<bool>(true)) << "an equal revision writes";
  EXPECT_EQ(synced.back(), same);
  DurableWorkspaceSnapshot higher{1, 9, {}};
  EXPECT_EQ(save(higher), Result<bool>(true));
  auto const written = stored();

  // Lower: nothing checked, written or synchronised.
  DurableWorkspaceSnapshot lower{7, 8, {{"not-a-key", "v"}}};
  EXPECT_EQ(save(lower), Result<bool>(false));
  EXPECT_EQ(stored(), written);
  EXPECT_EQ(synced.size(), 4U);

  // Legacy names are accepted only when read from the file; a snapshot handed to save must already
  // use the new ones. Both saves carry the stored revision 9, so they get past the comparison and
  // reach validation.
  EXPECT_EQ(save({1, 9, {{"codex-workspaces", "x"}}}), Result<bool>(fail("工作区状态包含未知字段")));
  EXPECT_EQ(save({2, 9, {}}), Result<bool>(fail("工作区状态版本无效")));
  EXPECT_EQ(stored(), written);
  EXPECT_EQ(synced.size(), 4U);

  // A stored file with legacy keys and an extra member: loads renamed; the next save writes neither.
  store(R"({"version":1,"revision":3,"comment":"x","values":{"codex-workspace":"old"}})");
  EXPECT_EQ(load()->values, (Values{{"orvendale-workspace", "old"}}));
  EXPECT_EQ(save({1, 3, {{"orvendale-workspace", "old"}}}), Result<bool>(true));
  EXPECT_EQ(stored(), R"({"version":1,"revision":3,"values":{"orvendale-workspace":"old"}})");

  // A damaged stored file fails every save, whatever it carries.
  store("{");
  // Revision 100 does not help, because the stored revision has to be read before it can be
  // compared.
  EXPECT_EQ(save({1, 100, {}}), Result<bool>(fail(kCorrupt)));
  EXPECT_EQ(load(), Result<DurableWorkspaceSnapshot>(fail(kCorrupt)));
  // Two loads and four saves that wrote. The lower, the invalid and the damaged cases added none.
  EXPECT_EQ(synced.size(), 6U);
}

TEST_F(DurableStateTest, AFailingSyncFailsTheJobAfterTheWrite) {
  sync_failure = "图片会话状态锁不可用";
  // An error from save therefore does not mean that the file is unchanged.
  EXPECT_EQ(save({1, 1, {{"orvendale-generated-image-history-v1", "{}"}}}), Result<bool>(fail("图片会话状态锁不可用")));
  EXPECT_TRUE(fs::exists(file())) << "the file was replaced before the sync";
  // A load runs the hook too and loses its snapshot to the same failure.
  EXPECT_EQ(load(), Result<DurableWorkspaceSnapshot>(fail("图片会话状态锁不可用")));
}

TEST_F(DurableStateTest, AFailedDirectReplaceGoesThroughTheBackup) {
  store(R"({"version":1,"revision":1,"values":{}})");
  {
    // Rename 1 is the direct replace of the state file by the temporary one.
    FailingRenames failing({1});
    EXPECT_EQ(save({1, 2, {}}), Result<bool>(true));
  }
  EXPECT_EQ(stored(), R"({"version":1,"revision":2,"values":{}})");
  EXPECT_EQ(entries(), std::set<std::string>{"workspace-state-v1.json"});
  EXPECT_EQ(synced.size(), 1U);

  // Both attempts fail: the old file is back, the temporary file gone.
  {
    // Rename 2, which moves the old file aside, is let through; rename 3 would have put the new
    // file in its place.
    FailingRenames failing({1, 3});
    EXPECT_EQ(save({1, 3, {}}), Result<bool>(fail("无法原子保存工作区状态")));
  }
  EXPECT_EQ(stored(), R"({"version":1,"revision":2,"values":{}})");
  EXPECT_EQ(entries(), std::set<std::string>{"workspace-state-v1.json"});

  // No file to move aside.
  fs::remove(file());
  {
    // One refusal is enough here: without an old file there is no second way to try.
    FailingRenames failing({1});
    EXPECT_EQ(save({1, 3, {}}), Result<bool>(fail("无法原子保存工作区状态")));
  }
  EXPECT_EQ(entries(), std::set<std::string>{});
  // Still the one sync of the save that succeeded; the two failed saves did not reach the hook.
  EXPECT_EQ(synced.size(), 1U);
}

TEST_F(DurableStateTest, WriteFailuresAnswerTheirTexts) {
  // The application data folder cannot be made: a file stands where a folder should be.
  temp.write("blocked", "");
  EXPECT_EQ(write_durable_snapshot(temp.path() / "blocked" / "workspace-state-v1.json", {}),
            Status(fail("无法创建应用数据目录")));
  // A bare file name has no parent folder to create or to write the temporary file in.
  EXPECT_EQ(write_durable_snapshot("workspace-state-v1.json", {}), Status(fail("工作区状态路径无效")));
  // A folder that cannot take a new file.
  fs::create_directories(temp.path() / "readonly");
  fs::permissions(temp.path() / "readonly", fs::perms::owner_read | fs::perms::owner_exec);
  // Root may write in spite of the folder's mode, so the check is made only where the mode really
  // forbids it.
  if (::access((temp.path() / "readonly").c_str(), W_OK) != 0) {
    EXPECT_EQ(write_durable_snapshot(temp.path() / "readonly" / "workspace-state-v1.json", {}),
              Status(fail("无法创建工作区状态临时文件")));
  }
  fs::permissions(temp.path() / "readonly", fs::perms::owner_all);
}

// A save stopped, or failing with a full disk, at each of its file operations: after the next start's sweep
// the state file holds the old or the new snapshot and nothing is left beside it.
TEST(DurableStateFaults, EveryStepLeavesTheOldOrTheNewStateAndNoTemporary) {
  using orv::testing::FileFaults;
  std::string const old_text = R"({"version":1,"revision":1,"values":{}})";
  std::string const new_text = R"({"version":1,"revision":2,"values":{"quorl-unread-threads":"[]"}})";
  DurableWorkspaceSnapshot const next{1, 2, {{"quorl-unread-threads", "[]"}}};
  // The direct replace (step 2, after the temporary's write) refused or not: the second way goes through a
  // backup of the old file, and a stop between its renames leaves the old file only there.
  for (auto const [stored, direct_refused] : {std::pair{true, false}, std::pair{false, false}, std::pair{true, true}}) {
    std::set<int> const refused = direct_refused ? std::set<int>{2} : std::set<int>{};
    int steps = 0;
    {
      // A first run without a stop counts the file operations, so the loop below follows the
      // writer if its steps change.
      TempDir temp;
      if (stored) temp.write("workspace-state-v1.json", old_text);
      FileFaults counting;
      counting.also_no_space = refused;
      ASSERT_TRUE(write_durable_snapshot(temp.path() / "workspace-state-v1.json", next));
      steps = counting.count();
    }
    ASSERT_GE(steps, direct_refused ? 5 : 3);
    // With the direct replace refused, step 2 already fails and step 1 is covered by the run where
    // it is taken, so new ground begins at step 3.
    for (int at = direct_refused ? 3 : 1; at <= steps; ++at) {
      for (auto const mode : {FileFaults::Mode::Stop, FileFaults::Mode::NoSpace}) {
        SCOPED_TRACE(fmt::format("stored {}, direct replace {}, {}", stored, direct_refused ? "refused" : "taken",
                                 orv::testing::describe_fault(at, mode)));
        // Each fault starts from a fresh folder, so nothing left by one step can help or spoil the
        // next.
        TempDir temp;
        auto const file = temp.path() / "workspace-state-v1.json";
        if (stored) temp.write("workspace-state-v1.json", old_text);
        {
          FileFaults faults(at, mode);
          faults.also_no_space = refused;
          // A stop comes out as an exception and a full disk as an ordinary result. Both are
          // dropped, because only the files left in the folder are judged.
          try {
            (void)write_durable_snapshot(file, next);
          } catch (orv::testing::ProcessStopped const&) {
          }
        }
        // The next start's sweep of the data folder: everything left is older than the new process.
        remove_stale_temporaries(temp.path(), fs::file_time_type::max());
        recover_staged_writes(temp.path(), fs::file_time_type::max());
        std::set<std::string> names;
        for (auto const& entry : fs::directory_iterator(temp.path())) names.insert(entry.path().filename().string());
        // Having no state file is allowed only if there was none before; a stored one must survive
        // in its old or new form.
        if (!fs::exists(file)) {
          EXPECT_FALSE(stored);
          EXPECT_TRUE(names.empty());
          continue;
        }
        EXPECT_EQ(names, std::set<std::string>{"workspace-state-v1.json"});
        auto const text = read_file_text(file).value();
        EXPECT_TRUE(text == new_text || (stored && text == old_text)) << text;
      }
    }
  }
}

// Both jobs need the lock before anything else, so a refused one touches neither the file nor the
// hook.
TEST_F(DurableStateTest, APoisonedMutexRefusesBothJobs) {
  state.lock.poison_for_testing();
  EXPECT_EQ(load(), Result<DurableWorkspaceSnapshot>(fail("工作区状态锁不可用")));
  EXPECT_EQ(save({1, 1, {}}), Result<bool>(fail("工作区状态锁不可用")));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(synced.empty());
}

TEST(DurableStateCommands, AnswerThroughTheDispatcher) {
  TempDir temp;
  orv::testing::WorkspaceCommandHarness harness(temp.path() / "data");
  // With no file the command answers the empty snapshot, version 1 and revision 0.
  EXPECT_EQ(harness.call("durable_workspace_state_load"),
            Result<Json>(Json({{"version", 1}, {"revision", 0}, {"values", Json::object()}})));
  Json const snapshot = {{"version", 1u}, {"revision", 5u}, {"values", {{"orvendale-workspaces", "[]"}}}};
  EXPECT_EQ(harness.call("durable_workspace_state_save", {{"snapshot", snapshot}}), Result<Json>(Json(true)));
  // The array form is accepted as an argument too. Its revision 4 is below the stored 5, which
  // gives false and not an error.
  EXPECT_EQ(harness.call("durable_workspace_state_save", {{"snapshot", {1u, 4u, Json::object()}}}), Result<Json>(Json(false)));
  EXPECT_EQ(harness.call("durable_workspace_state_load"), Result<Json>(snapshot));

  // A save made from an older snapshot than the stored one is refused, even with a newer revision: its values
  // would put back what the save in between changed.
  Json const newer = {{"version", 1u}, {"revision", 9u}, {"values", Json::object()}};
  // Revision 9 alone would pass, but the base 3 is behind the stored 5. The same snapshot is taken
  // below once its base is 5.
  EXPECT_EQ(harness.call("durable_workspace_state_save", {{"snapshot", newer}, {"baseRevision", 3u}}), Result<Json>(Json(false)));
  EXPECT_EQ(harness.call("durable_workspace_state_load"), Result<Json>(snapshot));
  EXPECT_EQ(harness.call("durable_workspace_state_save", {{"snapshot", newer}, {"baseRevision", 5u}}), Result<Json>(Json(true)));
  EXPECT_EQ(harness.call("durable_workspace_state_load"), Result<Json>(newer));
  // A base that is not a number fails the call itself, unlike the answer false, which is a
  // successful result.
  EXPECT_FALSE(harness.call("durable_workspace_state_save", {{"snapshot", newer}, {"baseRevision", "9"}}));

  // The stored revision is 9 by now, so a decoded snapshot with revision 6 would answer false. The
  // error shows that the arguments are checked before the job compares revisions.
  for (Json const& version : {Json(1.0), Json(-1), Json(256u), Json("1")}) {
    auto refused = harness.call("durable_workspace_state_save",
                                {{"snapshot", {{"version", version}, {"revision", 6u}, {"values", Json::object()}}}});
    ASSERT_FALSE(refused) << version;
    EXPECT_TRUE(refused.error().starts_with("invalid args `snapshot` for command `durable_workspace_state_save`: "))
        << refused.error();
  }
  auto refused = harness.call("durable_workspace_state_save",
                              {{"snapshot", {{"version", 1u}, {"revision", 6u}, {"values", {{"orvendale-workspace", 1u}}}}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "invalid args `snapshot` for command `durable_workspace_state_save`: invalid type: integer `1`, expected a string");
}

TEST(DurableStateCommands, AJobThatThrowsPoisonsTheStateForTheRun) {
  TempDir temp;
  orv::testing::WorkspaceCommandHarness harness(temp.path() / "data");
  auto state = harness.app().state().try_get<DurableWorkspaceState>();
  ASSERT_TRUE(state);
  // Throws where the fixture's hook would answer a failure: a failure fails one job, an exception
  // also spoils the lock.
  state->sync_generated_image_history = [](AppHandle&, DurableWorkspaceSnapshot const&) -> Status {
    throw std::runtime_error("history writer broke");
  };
  EXPECT_EQ(harness.call("durable_workspace_state_load"),
            Result<Json>(fail("工作区状态后台任务异常：history writer broke")));
  // The hook is not reached again. The first exception left the lock poisoned, so later loads and
  // saves get the lock's text instead of the exception's.
  EXPECT_EQ(harness.call("durable_workspace_state_load"), Result<Json>(fail("工作区状态锁不可用")));
  EXPECT_EQ(harness.call("durable_workspace_state_save", {{"snapshot", {1u, 1u, Json::object()}}}),
            Result<Json>(fail("工作区状态锁不可用")));
}

}  // namespace
}  // namespace orv
