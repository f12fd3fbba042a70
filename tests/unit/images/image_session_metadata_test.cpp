/*
 * Checks how a history of image tasks is mirrored into .jsonl session files. A task without a file
 * gets a two-line one, and a title-first file with a foreign id is backed up and rewritten under
 * the task's id; files that are ambiguous, too big, live or changed meanwhile are left alone. The
 * fixture provides a temporary sessions folder, a project folder, a fake clock and options with
 * hooks, and write() runs the whole sync over them. The last tests cover the timestamp text and
 * the path from a durable save to the session file.
 */
#include "images/image_session_metadata.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_runtime/pi_runtime_state.h"
#include "host/headless_app.h"
#include "support/files.h"
#include "support/json.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "workspace/durable_workspace_state.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::testing::FakeClock;
using orv::testing::TempDir;

// A task's key is a UUID that both names its file and becomes the session id inside it.
constexpr char const* kK = "0b7c2a52-5f1e-4b5e-9a51-0c4f9d1e2a33";
constexpr char const* kOther = "9f1d2c3b-4a5e-4f60-8a71-b2c3d4e5f601";

std::vector<Json> lines_of(fs::path const& file) {
  return parse_session_lines(read_file_text(file).value()).value();
}

// Comparing the full set of names in a folder also catches leftover staging files and unexpected
// backups.
std::set<std::string> names_in(fs::path const& folder) {
  std::set<std::string> names;
  for (auto const& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

class ImageSessionTest : public ::testing::Test {
 protected:
  // The data members are built before this body runs, so temp and clock are ready here. options
  // keeps a pointer to the fixture's clock, so advancing that clock changes the time a later write
  // sees.
  ImageSessionTest() {
    fs::create_directories(sessions());
    fs::create_directories(workspace());
    options.clock = &clock;
  }

 public:
  // canonical() resolves links in the temporary path. The relative paths handed to temp.write are
  // computed from the same resolved base, so the two must stay in step.
  fs::path sessions() const { return fs::canonical(temp.path()) / "sessions"; }
  fs::path workspace() const { return fs::canonical(temp.path()) / "project"; }
  fs::path session_file(std::string_view key, std::string_view folder = "2025") const {
    // The default folder 2025 is not created by the fixture; tests that look into it make it
    // first.
    return sessions() / folder / (std::string("t_") + std::string(key) + ".jsonl");
  }
  // One image-task entry: a user message asking for an image, its session path and workspace.
  Json entry(Json text = "画一只猫", std::string key = kK) const {
    Json message = {{"role", "user"}, {"directImageRequest", {{"prompt", "cat"}}}};
    // A null text leaves the member out, while a number or an empty string is stored as it is, so
    // the title test can tell a missing text from an unusual one.
    if (!text.is_null()) message["text"] = text;
    // The request sits in the second message, which is why the misfit cases change messages[1].
    return {{"messages", Json::array({{{"role", "assistant"}}, message})},
            {"sessionPath", session_file(key).string()},
            {"workspace", workspace().string()}};
  }
  Status write(Json const& history) { return write_image_session_metadata(sessions(), history, options); }
  fs::path title_first(std::string_view carried_id, std::string_view extra = "") const {
    fs::create_directories(session_file(kK).parent_path());
    // The title record comes before the session header, and extra lands between the two, so a
    // caller can put blank lines or a third record there.
    std::string const content = std::string(R"({"title":"旧标题","type":"title"})") + "\n" + std::string(extra) +
                                R"({"cwd":"/old","id":")" + std::string(carried_id) +
                                R"(","timestamp":"2024-01-01T00:00:00Z","type":"session","version":3,"z":1})" + "\n";
    temp.write(session_file(kK).lexically_relative(fs::canonical(temp.path())), content);
    return session_file(kK);
  }

  TempDir temp;
  // 2025-01-02 03:04:05.123 UTC, the time the first test expects in the header it reads back.
  FakeClock clock{std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} + 3h + 4min + 5s + 123ms};
  ImageSessionOptions options;
};

TEST_F(ImageSessionTest, ANewTaskGetsItsTwoLineSessionFile) {
  fs::create_directories(session_file(kK).parent_path());
  ASSERT_TRUE(write(Json{{kK, entry()}}));

  auto const lines = lines_of(session_file(kK));
  ASSERT_EQ(lines.size(), 2u);
  // The whole object is compared, so an added or missing member fails as well. The timestamp is
  // the fake clock's and cwd is the entry's workspace.
  EXPECT_EQ(lines[0], (Json{{"cwd", workspace().string()},
                            {"id", kK},
                            {"timestamp", "2025-01-02T03:04:05.123+00:00"},
                            {"title", "画一只猫"},
                            {"titleSource", "user"},
                            {"type", "session"},
                            {"version", 3}}));
  EXPECT_EQ(lines[1]["type"], "session_info");
  EXPECT_EQ(lines[1]["name"], "画一只猫");
  EXPECT_TRUE(lines[1]["parentId"].is_null());
  EXPECT_TRUE(lines[1]["id"].get<std::string>().starts_with("image-title-"));
  // Compact lines with members in byte order, each ending in a line feed; no staging file is left.
  std::string const text = read_file_text(session_file(kK)).value();
  EXPECT_TRUE(text.starts_with(R"({"cwd":")"));
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_EQ(names_in(session_file(kK).parent_path()), std::set<std::string>{session_file(kK).filename().string()});

  // A second sync leaves the file that now carries the task's id alone.
  clock.advance(1h);
  ASSERT_TRUE(write(Json{{kK, entry()}}));
  // The clock is an hour further, so a rewrite would show another timestamp; equal text means the
  // file was not written again.
  EXPECT_EQ(read_file_text(session_file(kK)).value(), text);
}

TEST_F(ImageSessionTest, EntriesThatDoNotFitAreSkipped) {
  fs::create_directories(session_file(kK).parent_path());
  struct Case {
    char const* name;
    std::function<Json(ImageSessionTest&)> history;
  };
  // Makes a case out of a valid entry and one change to it. The history is built when the case
  // runs, because the entry needs the paths of the running test's temporary folder.
  auto const with = [](std::string key, auto change) {
    return [key, change](ImageSessionTest& t) {
      Json e = t.entry("x", key);
      change(e, t);
      return Json{{key, e}};
    };
  };
  std::vector<Case> const cases = {
      {"numeric prompt", with(kK, [](Json& e, auto&) { e["messages"][1]["directImageRequest"]["prompt"] = 5; })},
      {"no messages", with(kK, [](Json& e, auto&) { e["messages"] = Json::array(); })},
      {"name not a UUID", with("not-a-uuid", [](Json&, auto&) {})},
      {"session path outside",
       with(kK, [](Json& e, ImageSessionTest& t) { e["sessionPath"] = (t.workspace() / ("t_" + std::string(kK) + ".jsonl")).string(); })},
      {"session path of another name", with(kK, [](Json& e, auto&) { e["sessionPath"] = "/x/t_other.jsonl"; })},
      {"relative workspace", with(kK, [](Json& e, auto&) { e["workspace"] = "project"; })},
      {"empty workspace", with(kK, [](Json& e, auto&) { e["workspace"] = ""; })},
      {"missing workspace", with(kK, [](Json& e, ImageSessionTest& t) { e["workspace"] = (t.workspace() / "gone").string(); })},
  };
  for (auto const& c : cases) {
    // A misfit is skipped, not reported: the write succeeds and the folder stays empty, which also
    // leaves it ready for the next case.
    ASSERT_TRUE(write(c.history(*this))) << c.name;
    EXPECT_TRUE(names_in(session_file(kK).parent_path()).empty()) << c.name;
  }

  // Two files for one task: neither is touched, none is added.
  temp.write(session_file(kK, "a").lexically_relative(fs::canonical(temp.path())), "{}\n");
  temp.write(session_file(kK, "b").lexically_relative(fs::canonical(temp.path())), "{}\n");
  // The two files bear the task's name in folders other than the one in sessionPath, so the search
  // has to cover the tree below sessions to notice them.
  ASSERT_TRUE(write(Json{{kK, entry()}}));
  EXPECT_EQ(read_file_text(session_file(kK, "a")).value(), "{}\n");
  EXPECT_FALSE(fs::exists(session_file(kK)));
}

TEST_F(ImageSessionTest, TitlesComeFromTheMessageText) {
  struct Case {
    Json text;
    std::string title;
  };
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "字";
  std::string seventy_two;
  // The cut is by characters, not bytes: this character takes 3 bytes in UTF-8, so 300 bytes
  // become 216 and none is split.
  for (int i = 0; i < 72; ++i) seventy_two += "字";
  // A missing or non-string text gives the default title, but an empty string is still a string
  // and stays as an empty title.
  for (auto const& [text, title] : std::vector<Case>{{nullptr, "图片任务"}, {7, "图片任务"}, {"", ""}, {hundred, seventy_two}}) {
    // A session file left from the round before would already carry the task's id and be left
    // alone, so the folder is emptied first.
    fs::remove_all(sessions());
    fs::create_directories(session_file(kK).parent_path());
    ASSERT_TRUE(write(Json{{kK, entry(text)}}));
    auto const lines = lines_of(session_file(kK));
    EXPECT_EQ(lines[0]["title"], title) << text;
    EXPECT_EQ(lines[1]["name"], title) << text;
  }
}

TEST_F(ImageSessionTest, ATitleFirstFileWithAForeignIdIsBackedUpAndRewritten) {
  // The blank lines between the two records do not count as records, so the file still qualifies
  // for the rewrite.
  fs::path const file = title_first("old-id", "\n  \n");
  std::string const original = read_file_text(file).value();
  ASSERT_TRUE(write(Json{{kK, entry()}}));

  auto const lines = lines_of(file);
  ASSERT_EQ(lines.size(), 2u);
  // The file's own header, with the task's id and the old title line's title; its other members stay.
  EXPECT_EQ(lines[0], (Json{{"cwd", "/old"},
                            {"id", kK},
                            {"timestamp", "2024-01-01T00:00:00Z"},
                            {"title", "旧标题"},
                            {"titleSource", "user"},
                            {"type", "session"},
                            {"version", 3},
                            {"z", 1}}));
  // The old title wins over the entry's own text, in the info line as well as in the header.
  EXPECT_EQ(lines[1]["name"], "旧标题");
  fs::path const backup = file.string() + ".image-identity-backup";
  // The backup holds the exact bytes from before the rewrite, blank lines included.
  EXPECT_EQ(read_file_text(backup).value(), original);
  EXPECT_EQ(names_in(file.parent_path()),
            (std::set<std::string>{file.filename().string(), backup.filename().string()}));
}

TEST_F(ImageSessionTest, TitleFirstFilesThatAreNotForeignOrNotTwoLinesStay) {
  struct Case {
    char const* name;
    std::string carried;
    std::string extra;
    Json history;
  };
  // In the second case kOther has an empty object as its entry: being a key of the history is
  // enough to protect an id, even though that entry itself does not fit.
  std::vector<Case> const cases = {
      {"already the task's id", kK, "", Json{{kK, entry()}}},
      {"another entry's id", kOther, "", Json{{kK, entry()}, {kOther, Json::object()}}},
      {"a third record", "old-id", R"({"type":"note"})" "\n", Json{{kK, entry()}}},
  };
  for (auto const& c : cases) {
    fs::path const file = title_first(c.carried, c.extra);
    std::string const before = read_file_text(file).value();
    ASSERT_TRUE(write(c.history)) << c.name;
    EXPECT_EQ(read_file_text(file).value(), before) << c.name;
    EXPECT_EQ(names_in(file.parent_path()).size(), 1u) << c.name;
  }

  // A file over 64 KiB is never read for a rewrite.
  fs::path const file = title_first("old-id");
  std::string big = read_file_text(file).value();
  // Puts one blank line of the needed length after the title. With n bytes so far, 65,537 - n - 1
  // spaces and a line feed bring the total to 65,537, one past 64 KiB. Blank lines do not stop a
  // rewrite by themselves, so the size is what does.
  big.insert(big.find('\n') + 1, std::string(65'537 - big.size() - 1, ' ') + "\n");
  ASSERT_EQ(big.size(), 65'537u);
  ASSERT_TRUE(write_file(file, big));
  ASSERT_TRUE(write(Json{{kK, entry()}}));
  EXPECT_EQ(read_file_text(file).value(), big);
}

TEST_F(ImageSessionTest, AnOlderDifferentBackupIsKeptAndTheNewContentBackedUpBeside) {
  fs::path const file = title_first("old-id");
  fs::path const backup = file.string() + ".image-identity-backup";
  ASSERT_TRUE(write_file(backup, "an earlier content\n"));
  std::string const original = read_file_text(file).value();
  ASSERT_TRUE(write(Json{{kK, entry()}}));

  // Overwriting the first backup would lose the earlier content, so the present content goes into
  // a second file with a longer suffix.
  EXPECT_EQ(read_file_text(backup).value(), "an earlier content\n");
  std::vector<std::string> further;
  for (auto const& name : names_in(file.parent_path())) {
    if (name.starts_with(file.filename().string() + ".image-identity-backup-")) further.push_back(name);
  }
  ASSERT_EQ(further.size(), 1u);
  EXPECT_EQ(read_file_text(file.parent_path() / further[0]).value(), original);
}

TEST_F(ImageSessionTest, AFileThatChangesOrIsLiveIsLeftToItsWriter) {
  fs::path const file = title_first("old-id");
  // The hook runs once the old content has been read and before the new file takes its place, so
  // it plays a writer that gets in between.
  options.before_publish = [](fs::path const& path) { ASSERT_TRUE(write_file(path, "{\"type\":\"other\"}\n")); };
  auto const changed = write(Json{{kK, entry()}});
  ASSERT_FALSE(changed);
  // The change is reported as a failure and the other writer's content stays. The loop below
  // checks that the staged file was removed too.
  EXPECT_EQ(changed.error(), kImageSessionChangedText);
  EXPECT_EQ(read_file_text(file).value(), "{\"type\":\"other\"}\n");
  for (auto const& name : names_in(file.parent_path())) EXPECT_EQ(name.find(".orvendale-staged-"), std::string::npos) << name;

  // While a runtime runs the session, a rename would leave it appending to the replaced file.
  fs::path const live = title_first("old-id");
  std::string const before = read_file_text(live).value();
  options.before_publish = nullptr;
  // The file carries old-id, which this check calls not live, so the file is spared because the
  // question is asked about the task's id.
  options.session_is_live = [](std::string_view id) { return id == kK; };
  // A live session is skipped with success, unlike the changed file above, which makes the write
  // fail.
  ASSERT_TRUE(write(Json{{kK, entry()}}));
  EXPECT_EQ(read_file_text(live).value(), before);
}

// A writer that creates the session file just before the link, as the agent runtime may.
class RaceToLink final : public FileOperations {
 public:
  // The replacement holds from construction until the destructor passes nullptr, so an assertion
  // that leaves the test early still removes it.
  RaceToLink() { set_file_operations_for_testing(this); }
  ~RaceToLink() override { set_file_operations_for_testing(nullptr); }
  Status link(fs::path const& from, fs::path const& to) override {
    if (to.extension() == ".jsonl") {
      EXPECT_TRUE(orv::write_file(to, "runtime\n"));
    }
    // The target exists by now, and a hard link refuses an existing name where a rename would
    // replace it. That is what keeps the other writer's content.
    return FileOperations::link(from, to);
  }
};

TEST_F(ImageSessionTest, ASessionFileCreatedMeanwhileIsKept) {
  fs::create_directories(session_file(kK).parent_path());
  RaceToLink race;
  // Losing the race is not an error, and the single name left in the folder shows that the staging
  // file is gone.
  ASSERT_TRUE(write(Json{{kK, entry()}}));
  EXPECT_EQ(read_file_text(session_file(kK)).value(), "runtime\n");
  EXPECT_EQ(names_in(session_file(kK).parent_path()).size(), 1u);
}

TEST_F(ImageSessionTest, TheWalkStopsPastItsLimitAndSkipsLinks) {
  for (int i = 0; i < 3; ++i) temp.write("sessions/d/f" + std::to_string(i) + ".jsonl", "{}\n");
  temp.write("sessions/d/notes.txt", "");
  fs::create_directory_symlink(workspace(), sessions() / "link");
  std::vector<fs::path> files;
  std::size_t counter = 0;
  // Folders, links and files of other kinds count towards the limit too, and reaching it exactly
  // is still allowed. The link adds one, but its target is not walked.
  ASSERT_TRUE(collect_session_files(sessions(), files, counter, 6));  // d, link, three files, notes
  EXPECT_EQ(files.size(), 3u);
  files.clear();
  counter = 0;
  auto const over = collect_session_files(sessions(), files, counter, 5);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kImageSessionWalkLimitText);
  options.walk_limit = 5;
  // The entry itself fits, so the failure comes from the walk: passing the limit fails the whole
  // write instead of skipping a task.
  EXPECT_FALSE(write(Json{{kK, entry()}}));
}

TEST(ImageSessionTimestamp, ShowsTheFewestFractionDigitsThatKeepEveryNonZeroDigit) {
  using std::chrono::nanoseconds;
  auto const base = std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} + 3h + 4min + 5s;
  struct Case {
    std::int64_t nanos;
    char const* text;
  };
  // Digits come in groups of three: none, 3, 6 or 9. So 123,456,700 ns is shown with nine digits
  // and two closing zeros, not with seven.
  for (auto const& [nanos, text] : std::vector<Case>{{0, "2025-01-02T03:04:05+00:00"},
                                                      {123'000'000, "2025-01-02T03:04:05.123+00:00"},
                                                      {123'456'000, "2025-01-02T03:04:05.123456+00:00"},
                                                      {123'456'700, "2025-01-02T03:04:05.123456700+00:00"},
                                                      {1, "2025-01-02T03:04:05.000000001+00:00"}}) {
    EXPECT_EQ(image_session_timestamp(base + nanoseconds(nanos)), text);
  }
}

TEST(ImageSessionSync, ADurableSaveMirrorsTheHistoryIntoTheAgentHome) {
  TempDir temp;
  HeadlessApp app{HeadlessApp::Paths{.app_data_dir = temp.path() / "data", .app_log_dir = {}, .resource_dir = {}}};
  fs::create_directories(temp.path() / "data");
  fs::create_directories(temp.path() / "project");
  auto state = std::make_shared<DurableWorkspaceState>();
  app.state().manage(state);
  // Ties the sync to durable saves in this app; the test does not call the metadata writer itself.
  manage_image_session_sync(app);

  // The test creates neither omp-home nor sessions, so the code under test has to make them before
  // the file can be written.
  std::string const session_path =
      (temp.path() / "data" / "omp-home" / "sessions" / ("t_" + std::string(kK) + ".jsonl")).string();
  Json const history = {{kK,
                         {{"messages", Json::array({{{"role", "user"},
                                                     {"text", "夕阳"},
                                                     {"directImageRequest", {{"prompt", "sunset"}}}}})},
                          {"sessionPath", session_path},
                          {"workspace", (temp.path() / "project").string()}}}};
  DurableWorkspaceSnapshot snapshot;
  snapshot.revision = 1;
  // The history is stored as JSON text inside the snapshot's value, so it has to be parsed again
  // on its way to the session file.
  snapshot.values[std::string(kGeneratedImageHistoryKey)] = to_compact_json(history);
  ASSERT_EQ(durable_workspace_state_save_job(app, *state, snapshot), true);

  // The file is read at once without polling: it has to be in place when the save returns.
  auto const lines = lines_of(session_path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["title"], "夕阳");

  // Not JSON, or no history at all: nothing happens, and the save still succeeds.
  snapshot.revision = 2;
  snapshot.values[std::string(kGeneratedImageHistoryKey)] = "{not json";
  // Text that does not parse must not turn a good save into a failed one, so the result is still
  // true.
  EXPECT_EQ(durable_workspace_state_save_job(app, *state, snapshot), true);
}

}  // namespace
}  // namespace orv
