/*
 * Runs the import of Codex rollouts into the session folder against a temporary data folder and
 * checks what it leaves on disk. A test writes rollouts under codex-home or interpreter-home,
 * calls the migration, then reads back the imported files, the listed names, the warnings and the
 * marker. The marker carries state between runs: a run that ends without warnings writes it, and
 * while it exists as a file later runs do nothing. A test that wants another full run must
 * therefore delete it first, unless the run before it warned. Rollouts that failed are remembered
 * in a separate file, which decides whether they are tried again.
 */
#include "sessions/codex_import.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/headless_app.h"
#include "sessions/codex_conversion.h"
#include "sessions/session_commands.h"
#include "sessions/session_listing.h"
#include "shell/setup_app.h"
#include "support/files.h"
#include "support/json.h"
#include "support/path_text.h"
#include "tests/support/file_faults.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Warnings = std::vector<std::string>;

// Builds the two records an import needs here: the metadata that gives the id, and one user
// message whose text becomes the session's name when no index gives a title. Both arguments go
// into the JSON unescaped, so they must not hold quotes or backslashes.
std::string rollout_text(std::string const& id, std::string const& first_user = "Question") {
  return R"({"timestamp":"2025-05-07T17:24:21Z","type":"session_meta","payload":{"id":")" + id + "\"}}\n" +
         R"({"timestamp":"2025-05-07T17:24:22Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
         first_user + "\"}]}}\n";
}

struct CodexImportTest : ::testing::Test {
  fs::path data() const { return temp.path() / "data"; }
  // An empty name gives the import folder itself, which is how imported_files() uses it.
  fs::path imported(std::string const& name) const { return data() / "omp-home/sessions/.codex-imported" / name; }
  fs::path workspaces() const { return data() / "omp-home/standalone-workspaces/codex-imported"; }
  fs::path marker() const { return data() / ".orvendale-codex-sessions-migrated-v3"; }
  // The returned path is the one that the warnings name, so tests keep it to build the expected
  // text.
  fs::path write(std::string const& relative, std::string const& content) const {
    return temp.write(fs::path("data") / relative, content);
  }
  fs::path rollout(std::string const& relative, std::string const& id, std::string const& first_user = "Question") const {
    return write(relative, rollout_text(id, first_user));
  }
  // The name of the imported session as the session list shows it.
  std::string listed_name(std::string const& file) const {
    for (auto const& summary : list_session_folder(data() / "omp-home/sessions")) {
      if (summary["path"] == path_text(imported(file))) return summary["name"];
    }
    // No rollout here has this text as its name, so a session missing from the list fails the
    // comparison instead of matching by chance.
    return "<not listed>";
  }
  std::vector<std::string> imported_files() const {
    // Takes in every entry, not just .jsonl files, so an exact comparison with this list also
    // proves that no staging or backup file was left. A folder that was never created counts as
    // empty.
    std::vector<std::string> names;
    if (!fs::exists(imported(""))) return names;
    for (auto const& entry : fs::directory_iterator(imported(""))) names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order; without the sort the comparisons would depend on the
    // file system.
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir temp;
};

TEST_F(CodexImportTest, MarkerFileStopsTheRunAndAFolderOfThatNameDoesNot) {
  rollout("codex-home/sessions/a.jsonl", "a");
  // The marker is empty here: that the file exists is enough, whatever it contains.
  write(".orvendale-codex-sessions-migrated-v3", "");
  auto report = run_codex_session_migration(data());
  EXPECT_EQ(report.warnings, Warnings{});
  EXPECT_EQ(report.migrated, 0u);
  EXPECT_EQ(imported_files(), std::vector<std::string>{});

  fs::remove(marker());
  // A folder under the marker's name does not count as a finished run, so the waiting rollout is
  // imported now.
  fs::create_directories(marker());
  report = run_codex_session_migration(data());
  EXPECT_EQ(report.migrated, 1u);
  EXPECT_EQ(imported_files(), std::vector<std::string>{"codex-a.jsonl"});
}

TEST_F(CodexImportTest, NoHomesWritesTheMarker) {
  fs::create_directories(data());
  auto const report = run_codex_session_migration(data());
  EXPECT_EQ(report.warnings, Warnings{});
  EXPECT_EQ(report.migrated, 0u);
  // With no home to import from, the run still counts as complete and writes the marker, so the
  // next start has nothing to scan.
  EXPECT_EQ(testing::file_text(marker()), "codex-home + interpreter-home -> omp-home/sessions\n");
  EXPECT_EQ(fs::file_size(marker()), 51u);
}

TEST_F(CodexImportTest, SessionIndexGivesTitles) {
  // Ids and names are trimmed and a later line replaces an earlier one: "a" first maps to "First",
  // then the line with " a " makes it "Second". The lines with a blank name, a name that is not a
  // string, broken JSON or an empty id give no entry and do not stop the lines after them. The
  // CRLF ending and the missing final newline are accepted too.
  auto const index = read_session_index(
      "{\"id\":\"a\",\"thread_name\":\"First\"}\r\n"
      "{\"id\":\" a \",\"thread_name\":\" Second \"}\n"
      "{\"id\":\"b\",\"thread_name\":\"  \"}\n"
      "{\"id\":\"c\",\"thread_name\":5}\n"
      "not json\n"
      "{\"id\":\"\",\"thread_name\":\"x\"}");
  EXPECT_EQ(index, (std::unordered_map<std::string, std::string>{{"a", "Second"}}));

  rollout("codex-home/sessions/a.jsonl", "a");
  rollout("codex-home/sessions/b.jsonl", "b");
  // The blank title for b counts as no title, so b falls back to its first user message,
  // "Question", while a takes "Indexed" in spite of the space in its id.
  write("codex-home/session_index.jsonl", "{\"id\":\" a\",\"thread_name\":\"Indexed\"}\n{\"id\":\"b\",\"thread_name\":\" \"}\n");
  EXPECT_EQ(run_codex_session_migration(data()).migrated, 2u);
  EXPECT_EQ(listed_name("codex-a.jsonl"), "Indexed");
  EXPECT_EQ(listed_name("codex-b.jsonl"), "Question");

  // An index that is a pipe is not opened (open(2) would wait for a writer).
  rollout("interpreter-home/sessions/c.jsonl", "c");
  fs::create_directories(data() / "interpreter-home");
  ASSERT_EQ(::mkfifo((data() / "interpreter-home/session_index.jsonl").c_str(), 0600), 0);
  // The run above ended without warnings and wrote the marker; left there, it would stop this run
  // before it reached the pipe.
  fs::remove(marker());
  // Only c counts: a and b were imported by the run before and are not converted again.
  EXPECT_EQ(run_codex_session_migration(data()).migrated, 1u);
  EXPECT_EQ(listed_name("interpreter-c.jsonl"), "Question");
}

TEST_F(CodexImportTest, OversizedIndexAndRolloutAreRefusedBySize) {
  rollout("codex-home/sessions/a.jsonl", "a");
  auto const index = write("codex-home/session_index.jsonl", "{\"id\":\"a\",\"thread_name\":\"Indexed\"}\n");
  // Growing the file with truncate puts it one byte over the limit without writing all that data.
  // The index line at its start is still valid, so a title of "Indexed" would show that the
  // oversized index had been read.
  ASSERT_EQ(::truncate(index.c_str(), static_cast<off_t>(kMaxCodexSessionIndexBytes + 1)), 0);
  auto const big = write("codex-home/sessions/big.jsonl", "");
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxCodexRolloutBytes + 1)), 0);
  auto const report = run_codex_session_migration(data());
  // Only the rollout is reported. An index that is too large costs the titles, not the import, and
  // gives no warning.
  EXPECT_EQ(report.warnings, Warnings{path_text(big) + "：无法读取"});
  EXPECT_EQ(listed_name("codex-a.jsonl"), "Question");
}

TEST_F(CodexImportTest, ListsExactlyTheJsonlExtensionAndSkipsLinks) {
  // An earlier dot in the name does not matter, since only the last extension is compared, and
  // subfolders are searched as well.
  auto const listed = write("codex-home/sessions/2024/archived.2024.jsonl", "");
  write("codex-home/sessions/x.JSONL", "");
  write("codex-home/sessions/x.json", "");
  // A name that is only ".jsonl" has no extension by the rules of std::filesystem, so it is not a
  // rollout.
  write("codex-home/sessions/.jsonl", "");
  // Both links lead to the rollout already listed; following either would list it a second time.
  fs::create_symlink(listed, data() / "codex-home/sessions/link.jsonl");
  fs::create_directory_symlink(data() / "codex-home/sessions/2024", data() / "codex-home/sessions/linked");
  std::vector<fs::path> paths;
  EXPECT_EQ(collect_codex_rollout_files(data() / "codex-home/sessions", paths), std::nullopt);
  EXPECT_EQ(paths, std::vector<fs::path>{listed});
  // A folder that does not exist is no error, because a home need not have each of the folders
  // that are scanned.
  EXPECT_EQ(collect_codex_rollout_files(data() / "codex-home/missing", paths), std::nullopt);
}

TEST_F(CodexImportTest, TheCapWarnsOncePerFolderAndEveryRolloutIsImported) {
  for (auto const* id : {"a", "b", "c"}) rollout(std::string("codex-home/sessions/") + id + ".jsonl", id);
  // Three rollouts against a cap of 2 give one warning, yet all three are imported: the cap warns
  // and does not cut the list. The text names the default limit whatever the option says.
  auto report = run_codex_session_migration(data(), {.max_rollouts_per_home = 2});
  EXPECT_EQ(report.warnings, Warnings{"旧版会话数量超过 20,000 条安全上限"});
  EXPECT_EQ(report.migrated, 3u);

  rollout("codex-home/.sessions/d.jsonl", "d");
  rollout("codex-home/archived_sessions/e.jsonl", "e");
  report = run_codex_session_migration(data(), {.max_rollouts_per_home = 2});
  // The two new folders hold one rollout each, which alone is below the cap of 2. That they warn
  // too shows that the count runs on through the folders of one home.
  EXPECT_EQ(report.warnings, Warnings(3, "旧版会话数量超过 20,000 条安全上限"));
  EXPECT_EQ(report.migrated, 2u);
  // A run with warnings writes no marker, which is also why the second run above could go ahead
  // without deleting one.
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(CodexImportTest, SessionIdRule) {
  // 128 characters is the longest id accepted; the 129 below is the first length refused.
  std::string const longest(128, 'a');
  auto const ok_path = rollout("codex-home/sessions/ok.jsonl", longest);
  auto const too_long = rollout("codex-home/sessions/long.jsonl", std::string(129, 'a'));
  auto const underscore = rollout("codex-home/sessions/under.jsonl", "a_b");
  auto const empty = rollout("codex-home/sessions/empty.jsonl", "");
  auto report = run_codex_session_migration(data());
  // This test is about which ids are refused, not about scan order, so both lists are sorted
  // before they are compared.
  std::sort(report.warnings.begin(), report.warnings.end());
  Warnings expected = {path_text(too_long) + "：会话标识无效", path_text(underscore) + "：会话标识无效",
                       path_text(empty) + "：会话标识无效"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(report.warnings, expected);
  EXPECT_EQ(imported_files(), std::vector<std::string>{"codex-" + longest + ".jsonl"});
  // Only the usable id has a workspace: no session uses the shared folder itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(workspaces()), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_directory(workspaces() / longest));
  (void)ok_path;
}

// The home gives the prefix of the imported file's name, so equal ids from two homes do not
// collide. The workspace is named by the id alone and is shared by both.
TEST_F(CodexImportTest, SameIdInBothHomesGivesTwoFilesAndOneWorkspace) {
  rollout("codex-home/sessions/a.jsonl", "same");
  rollout("interpreter-home/archived_sessions/a.jsonl", "same");
  auto const report = run_codex_session_migration(data());
  EXPECT_EQ(report.warnings, Warnings{});
  EXPECT_EQ(report.migrated, 2u);
  EXPECT_EQ(imported_files(), (std::vector<std::string>{"codex-same.jsonl", "interpreter-same.jsonl"}));
  EXPECT_TRUE(fs::is_directory(workspaces() / "same"));
  EXPECT_EQ(std::distance(fs::directory_iterator(workspaces()), fs::directory_iterator()), 1);
  // The source recorded in the session is "codex" for the interpreter home as well; only the file
  // name tells the homes apart.
  EXPECT_TRUE(testing::file_text(imported("interpreter-same.jsonl")).find(R"("source":"codex")") != std::string::npos);
}

TEST_F(CodexImportTest, RepeatedRunOnlyRepairsTitlesAndKeepsTheUsersName) {
  rollout("codex-home/sessions/a.jsonl", "a");
  rollout("codex-home/sessions/b.jsonl", "b");
  EXPECT_EQ(run_codex_session_migration(data()).migrated, 2u);
  std::string const untouched = testing::file_text(imported("codex-b.jsonl"));
  // This adds a name the way a user's rename does, after the one the import gave, so the later
  // runs can tell that the title is no longer theirs to change.
  ASSERT_TRUE(append_session_name(imported("codex-b.jsonl"), "My name"));
  std::string const renamed = testing::file_text(imported("codex-b.jsonl"));
  EXPECT_NE(renamed, untouched);

  // A title that changed in the index reaches the imported file; the user's own name stays.
  write("codex-home/session_index.jsonl",
        "{\"id\":\"a\",\"thread_name\":\"Renamed\"}\n{\"id\":\"b\",\"thread_name\":\"Renamed\"}\n");
  // The first pass repairs the title of a; the second must find nothing left to do. Repairs are
  // not counted as migrated, so both passes report 0.
  for (int run = 0; run < 2; ++run) {
    fs::remove(marker());
    auto const report = run_codex_session_migration(data());
    EXPECT_EQ(report.warnings, Warnings{});
    EXPECT_EQ(report.migrated, 0u);
  }
  EXPECT_EQ(listed_name("codex-a.jsonl"), "Renamed");
  // The whole text is compared, not just the name, so even a harmless rewrite of a session the
  // user has renamed would fail here.
  EXPECT_EQ(testing::file_text(imported("codex-b.jsonl")), renamed);
  EXPECT_EQ(listed_name("codex-b.jsonl"), "My name");
  EXPECT_EQ(imported_files(), (std::vector<std::string>{"codex-a.jsonl", "codex-b.jsonl"}));
}

TEST_F(CodexImportTest, DuplicateIdWarnsAndChangesNeitherFile) {
  auto const first = rollout("codex-home/sessions/a.jsonl", "dup", "First question");
  // Both rollouts come from codex-home, so they would share the target codex-dup.jsonl. The
  // sessions folder is scanned before archived_sessions, which makes this one the duplicate.
  auto const second = rollout("codex-home/archived_sessions/b.jsonl", "dup", "Second question");
  auto const report = run_codex_session_migration(data());
  EXPECT_EQ(report.migrated, 1u);
  EXPECT_EQ(report.warnings, Warnings{path_text(second) + "：会话标识与已导入的会话重复"});
  EXPECT_EQ(listed_name("codex-dup.jsonl"), "First question");
  // The source rollout that was turned away keeps its content byte for byte.
  EXPECT_EQ(testing::file_text(second), rollout_text("dup", "Second question"));
  (void)first;
}

// Rollouts are converted on several threads; the report still tells of them in the order of the scan, and
// of two with one id the first in that order is the one imported.
TEST_F(CodexImportTest, ManyRolloutsAreReportedInScanOrder) {
  // Of the 60 files, the seven with i % 9 == 4 (4, 13, up to 58) are unreadable. Those with i % 11
  // == 3 share the id "id-3": 3, 14, 25, 36 and 47, while 58 is already among the unreadable ones.
  // That leaves one import and four duplicates for this id, so 60 - 7 - 4 = 49 files are
  // converted.
  for (int i = 0; i < 60; ++i) {
    std::string const name = fmt::format("codex-home/sessions/{:02}/r{}.jsonl", i % 7, i);
    if (i % 9 == 4) {
      write(name, "not json\n");
    } else {
      rollout(name, fmt::format("id-{}", i % 11 == 3 ? 3 : i), fmt::format("Question {}", i));
    }
  }
  std::vector<fs::path> scanned;
  // The expected order comes from the same scan that the migration uses, so the test does not
  // depend on how the folders happen to be ordered.
  ASSERT_EQ(collect_codex_rollout_files(data() / "codex-home/sessions", scanned), std::nullopt);
  Warnings expected;
  std::optional<int> first_of_three;
  std::size_t converted = 0;
  for (auto const& path : scanned) {
    int const i = std::stoi(path.stem().string().substr(1));
    // Unreadable files are sorted out before ids are compared, as in the writing loop: file 58
    // matches both conditions but has no id that it could claim.
    if (i % 9 == 4) {
      expected.push_back(path_text(path) + "：无法读取");
    } else if (i % 11 == 3 && first_of_three) {
      expected.push_back(path_text(path) + "：会话标识与已导入的会话重复");
    } else {
      if (i % 11 == 3) first_of_three = i;
      ++converted;
    }
  }
  auto const report = run_codex_session_migration(data());
  EXPECT_EQ(report.warnings, expected);
  EXPECT_EQ(report.migrated, converted);
  // The question text holds the file's number, so the name shows which of the rollouts with this
  // id was imported.
  EXPECT_EQ(listed_name("codex-id-3.jsonl"), fmt::format("Question {}", *first_of_three));
}

// The converted files are put in place together at the end of the run; one that cannot be is told about,
// leaves no staging file behind, and comes in with the next run.
TEST_F(CodexImportTest, AFailedPublishWarnsLeavesNoStagingAndIsImportedNextTime) {
  struct FailingRename : FileOperations {
    // Only the final name of b is refused. Every other rename goes to the real operation, so a is
    // published in the same run.
    Status rename(fs::path const& from, fs::path const& to) override {
      if (to.filename() == "codex-b.jsonl") return fail(std::string("injected"));
      return FileOperations::rename(from, to);
    }
  } failing;
  rollout("codex-home/sessions/a.jsonl", "a");
  auto const b = rollout("codex-home/sessions/b.jsonl", "b");
  set_file_operations_for_testing(&failing);
  auto report = run_codex_session_migration(data());
  // The real operations must be back before the next run, and before the local object they replace
  // goes out of scope.
  set_file_operations_for_testing(nullptr);
  EXPECT_EQ(report.migrated, 1u);
  EXPECT_EQ(report.warnings, Warnings{path_text(b) + "：无法发布迁移会话：injected"});
  EXPECT_EQ(imported_files(), std::vector<std::string>{"codex-a.jsonl"});
  EXPECT_FALSE(fs::exists(marker()));

  fs::remove(data() / ".orvendale-codex-sessions-failures-v3");  // b has not changed: forgotten, it is tried at once
  report = run_codex_session_migration(data());
  EXPECT_EQ(report.warnings, Warnings{});
  EXPECT_EQ(report.migrated, 1u);
  EXPECT_EQ(imported_files(), (std::vector<std::string>{"codex-a.jsonl", "codex-b.jsonl"}));
  EXPECT_TRUE(fs::exists(marker()));
}

// A run that repairs an imported title is stopped, or finds the disk full, at each of its file operations in
// turn. The next run finds the session under its first id with the old or the new title, never converts
// it again, and leaves nothing beside it.
TEST_F(CodexImportTest, AFaultAtAnyStepOfATitleRepairKeepsTheSessionAndLeavesNoSibling) {
  using testing::FileFaults;
  rollout("codex-home/sessions/a.jsonl", "a");
  ASSERT_EQ(run_codex_session_migration(data()).migrated, 1u);
  // Reads the id from the first line of an imported file. It is compared after each fault to show
  // that the session is still the one from the first import.
  auto header_id = [](fs::path const& file) {
    auto const text = testing::file_text(file);
    return parse_json(text.substr(0, text.find('\n'))).value().value("id", std::string());
  };
  std::string const first_id = header_id(imported("codex-a.jsonl"));
  write("codex-home/session_index.jsonl", "{\"id\":\"a\",\"thread_name\":\"Renamed\"}\n");
  // The marker must go before the folder is set aside as the base, or each copy of it would start
  // with the migration already finished.
  fs::remove(marker());
  fs::path const base = temp.path() / "base";
  fs::rename(data(), base);
  // Puts back the same starting state under the same path: the session imported as "Question", the
  // index saying "Renamed", and no marker. Each fault then meets an unrepaired title.
  auto fresh = [&] {
    fs::remove_all(data());
    fs::copy(base, data(), fs::copy_options::recursive);
  };

  int steps = 0;
  {
    fresh();
    // This pass injects nothing and only counts the file operations of a full repair; the count is
    // the upper bound of the loop below.
    FileFaults counting;
    EXPECT_EQ(run_codex_session_migration(data()).warnings, Warnings{});
    steps = counting.count();
  }
  EXPECT_EQ(listed_name("codex-a.jsonl"), "Renamed");
  ASSERT_GE(steps, 4);  // staging write, move aside, publish, backup removal (and the marker's own steps)
  for (int at = 1; at <= steps; ++at) {
    for (auto const mode : {FileFaults::Mode::Stop, FileFaults::Mode::NoSpace}) {
      SCOPED_TRACE(testing::describe_fault(at, mode));
      fresh();
      {
        // The faults live only in this inner block, so the next start below runs on working file
        // operations. A stop arrives as an exception, while a full disk comes back through the
        // migration's own error handling.
        FileFaults faults(at, mode);
        try {
          (void)run_codex_session_migration(data());
        } catch (testing::ProcessStopped const&) {
        }
      }
      // The next start.
      fs::remove(data() / ".orvendale-codex-sessions-failures-v3");
      (void)run_codex_session_migration(data());
      EXPECT_EQ(imported_files(), std::vector<std::string>{"codex-a.jsonl"});
      EXPECT_EQ(header_id(imported("codex-a.jsonl")), first_id);
      // Either title is accepted, because the rule under test is that the session survives under
      // its id, not how far the repair got.
      auto const name = listed_name("codex-a.jsonl");
      EXPECT_TRUE(name == "Renamed" || name == "Question") << name;
    }
  }
}

TEST_F(CodexImportTest, RememberedBadRolloutIsNotReadAgainAndTheMarkerIsWritten) {
  auto const bad = write("codex-home/sessions/bad.jsonl", "not json\n");
  auto report = run_codex_session_migration(data());
  // The failure is reported once and remembered. The marker is held back, so the next start scans
  // again.
  EXPECT_EQ(report.warnings, Warnings{path_text(bad) + "：无法读取"});
  EXPECT_FALSE(fs::exists(marker()));

  rollout("codex-home/sessions/new.jsonl", "new");
  report = run_codex_session_migration(data());
  // The bad rollout is unchanged and is passed over in silence. With no new warning the run counts
  // as complete, and the marker is written although bad.jsonl was never imported.
  EXPECT_EQ(report.warnings, Warnings{});
  EXPECT_EQ(report.migrated, 1u);
  EXPECT_TRUE(fs::exists(marker()));

  // A bad rollout that changes is tried again.
  fs::remove(marker());
  // The new content differs in length as well as in text, so the file no longer matches the
  // remembered failure and gives its warning again.
  write("codex-home/sessions/bad.jsonl", "still not json, longer\n");
  EXPECT_EQ(run_codex_session_migration(data()).warnings, Warnings{path_text(bad) + "：无法读取"});
}

TEST_F(CodexImportTest, TheSetupHookImportsAtStartUpAndChangesNothingTheSecondTime) {
  rollout("codex-home/sessions/a.jsonl", "a");
  HeadlessApp app(HeadlessApp::Paths{.app_data_dir = data(), .app_log_dir = temp.path() / "logs", .resource_dir = temp.path()});
  // A default SetupServices carries the real migration in this slot, so the call goes the way that
  // start-up does.
  SetupServices services;
  auto const report = services.migrate_codex_sessions(app);
  EXPECT_EQ(report.migrated, 1u);
  EXPECT_EQ(report.warnings, Warnings{});
  EXPECT_EQ(listed_name("codex-a.jsonl"), "Question");
  // Equal times after the second call show that neither the session nor the marker was rewritten,
  // which a comparison of the content alone would miss.
  auto const modified = fs::last_write_time(imported("codex-a.jsonl"));
  auto const marker_modified = fs::last_write_time(marker());
  EXPECT_EQ(services.migrate_codex_sessions(app).migrated, 0u);
  EXPECT_EQ(fs::last_write_time(imported("codex-a.jsonl")), modified);
  EXPECT_EQ(fs::last_write_time(marker()), marker_modified);
}

}  // namespace
}  // namespace orv
