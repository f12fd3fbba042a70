/*
 * Runs the title repair of imported session files against real files in a temporary folder and
 * compares whole file contents, error texts and the folder listing. Most tests write codex-s.jsonl
 * through the fixture, call repair, then check that no staging or backup file is left beside it. A
 * replacement goes through two renames, session file to backup and staging file to session file,
 * so a file operations double can break one of them and show the rollback. The last test calls the
 * repair directly, because it needs the outcome value that the fixture's helper drops.
 */
#include "sessions/title_repair.h"

#include <regex>

#include <gtest/gtest.h>

#include "support/files.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The keys are deliberately out of alphabetical order. A rewritten header comes out sorted, so a
// changed header can be told from an untouched one by its bytes as well as by its title.
constexpr char kTitleRepairHeader[] = R"({"type":"session","id":"s","timestamp":"2025-01-01T00:00:00.000Z","title":"Old","cwd":"/p"})";
// What kTitleRepairHeader becomes after a repair to "New": the same values, the title replaced and
// the keys in alphabetical order.
constexpr char kSortedHeader[] = R"({"cwd":"/p","id":"s","timestamp":"2025-01-01T00:00:00.000Z","title":"New","type":"session"})";
// Its id, codex-1, is what an appended name record must carry as parentId.
constexpr char kTitleRepairMessage[] = R"({"type":"message","id":"codex-1","message":{"role":"user","content":"hi"}})";

// An added record gets a fresh id on each run, so the id is swapped for a constant before
// comparing. The pattern accepts only the version 4 UUID form (third group starting with 4, fourth
// with 8, 9, a or b). An id of another shape stays in the text and fails the comparison.
std::string title_repair_fixed_ids(std::string const& text) {
  static std::regex const id(R"(session-title-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  return std::regex_replace(text, id, "session-title-ID");
}

// Gives each test its own folder holding one session file, so the folder listing shows exactly
// what a repair left behind.
struct TitleRepairTest : ::testing::Test {
  fs::path file() const { return temp.path() / "codex-s.jsonl"; }
  // Replaces the final .jsonl, so the argument has to repeat it: "jsonl.title-backup" gives
  // codex-s.jsonl.title-backup. The missing dot is added by replace_extension.
  fs::path sibling(std::string_view extension) const { return fs::path(file()).replace_extension(extension); }
  fs::path write(std::string const& content) const { return temp.write("codex-s.jsonl", content); }
  // Directory iteration has no defined order, so the names are sorted to make them comparable with
  // a fixed list.
  std::vector<std::string> names() const {
    std::vector<std::string> list;
    for (auto const& entry : fs::directory_iterator(temp.path())) list.push_back(entry.path().filename().string());
    std::sort(list.begin(), list.end());
    return list;
  }
  // Success becomes an empty string and failure its error text, so one string comparison covers
  // both. Whether the file was rewritten or left as it was is lost here.
  std::string repair(std::string_view title) const {
    auto const status = repair_imported_session_title(file(), title);
    return status ? std::string() : status.error();
  }

  TempDir temp;
};

// One input file, the title asked for and the exact bytes expected afterwards. The name is printed
// when a check fails, since the loop gives no other hint of the case.
struct RepairCase {
  char const* name;
  std::string before;
  char const* title;
  std::string after;  // the file afterwards, with added record ids fixed
};

// Two layouts are covered. A file that starts with a title record has its first two lines updated
// and gets no name record. A file that starts with the session header has its header and its last
// session_info record updated, and a session_info record is appended if there is none.
TEST_F(TitleRepairTest, RewritesEachLayoutOnlyWhereTheTitleIsNotCurrent) {
  // The keys are already sorted, so after a rewrite only the name differs between this and
  // info_new.
  std::string const info_old = R"({"id":"codex-3","name":"Old","parentId":"codex-2","timestamp":"t","type":"session_info"})";
  std::string const info_new = R"({"id":"codex-3","name":"New","parentId":"codex-2","timestamp":"t","type":"session_info"})";
  // An appended record takes its parentId from the last record with a non-empty id: after codex-1
  // and a custom record with id "", the parent is codex-1. The header's own id is not used, so the
  // parent is null when no later record has one. The time is copied from the header, or is 1970
  // without one. The number 18446744073709551616 is one more than 64 unsigned bits hold, so it
  // survives only if unchanged lines are copied as text and not written out again from parsed
  // JSON.
  std::vector<RepairCase> const cases = {
      {"title-first current", "{\"type\":\"title\",\"title\":\"New\"}\n{\"type\":\"session\",\"title\":\"New\"}\n", "New",
       "{\"type\":\"title\",\"title\":\"New\"}\n{\"type\":\"session\",\"title\":\"New\"}\n"},
      {"title-first with a line feed, kept", "{\"type\":\"title\",\"title\":\"Old\"}\n{\"title\":\"Old\",\"type\":\"session\"}\nrest\n",
       "A\nB", "{\"title\":\"A\\nB\",\"type\":\"title\"}\n{\"title\":\"A\\nB\",\"type\":\"session\"}\nrest\n"},
      {"header-first without a name record",
       std::string(kTitleRepairHeader) + "\n" + kTitleRepairMessage + "\n" + R"({"type":"custom","id":""})" "\n", "New",
       std::string(kSortedHeader) + "\n" + kTitleRepairMessage + "\n" + R"({"type":"custom","id":""})" "\n" +
           R"({"id":"session-title-ID","name":"New","parentId":"codex-1","timestamp":"2025-01-01T00:00:00.000Z","type":"session_info"})" "\n"},
      {"parentId null and the 1970 time", "{\"type\":\"session\",\"id\":\"s\"}\n{\"type\":\"message\"}\n", "New",
       "{\"id\":\"s\",\"title\":\"New\",\"type\":\"session\"}\n{\"type\":\"message\"}\n"
       R"({"id":"session-title-ID","name":"New","parentId":null,"timestamp":"1970-01-01T00:00:00.000Z","type":"session_info"})" "\n"},
      {"header-first with a line feed, cleaned", std::string(kTitleRepairHeader) + "\n" + info_old + "\n", " New\r\n",
       std::string(kSortedHeader) + "\n" + info_new + "\n"},
      {"only the last name record",
       std::string(kTitleRepairHeader) + "\n" + R"({"id":"codex-2","name":"Old","type":"session_info"})" "\n" + info_old + "\n", "New",
       std::string(kSortedHeader) + "\n" + R"({"id":"codex-2","name":"Old","type":"session_info"})" "\n" + info_new + "\n"},
      {"CRLF lines become LF, untouched bytes kept",
       std::string(kTitleRepairHeader) + "\r\n" + R"({"type":"message",  "id":"m","n":18446744073709551616})" "\r\n" + info_old + "\r\n",
       "New", std::string(kSortedHeader) + "\n" + R"({"type":"message",  "id":"m","n":18446744073709551616})" "\n" + info_new + "\n"},
  };
  for (auto const& test : cases) {
    write(test.before);
    EXPECT_EQ(repair(test.title), "") << test.name;
    // Comparing the complete text also proves that the lines the repair had no reason to touch
    // kept their bytes.
    EXPECT_EQ(title_repair_fixed_ids(testing::file_text(file())), test.after) << test.name;
    // A staging or backup file still present would show up as a second name.
    EXPECT_EQ(names(), std::vector<std::string>{"codex-s.jsonl"}) << test.name;
  }
}

// An appended record must count as the file's name record from then on. Otherwise each repair
// would add one more line.
TEST_F(TitleRepairTest, AnAddedRecordIsFoundByTheNextRepair) {
  write(std::string(kTitleRepairHeader) + "\n" + kTitleRepairMessage + "\n");
  EXPECT_EQ(repair("New"), "");
  std::string const repaired = testing::file_text(file());
  // Equal text alone would not reveal a rewrite with the same bytes; the modification time does.
  auto const modified = fs::last_write_time(file());
  EXPECT_EQ(repair("New"), "");
  EXPECT_EQ(testing::file_text(file()), repaired);
  EXPECT_EQ(fs::last_write_time(file()), modified);
  EXPECT_EQ(repair("Newer"), "");
  std::string const renamed = testing::file_text(file());
  // Header, message and one name record make three lines. A second appended record would make
  // four.
  EXPECT_EQ(std::count(renamed.begin(), renamed.end(), '\n'), 3);
}

// Each check has its own text: too few lines, a blank line in the body, a first or second line
// that is not a JSON object, and bytes that are not UTF-8. A file with just a header is reported
// like an empty one.
TEST_F(TitleRepairTest, DamagedFilesAreReportedAndLeftAlone) {
  std::vector<std::pair<std::string, std::string>> const cases = {
      {std::string(kTitleRepairHeader) + "\n", "已迁移会话格式损坏"},
      {"", "已迁移会话格式损坏"},
      {std::string(kTitleRepairHeader) + "\n\n" + kTitleRepairMessage + "\n", "已迁移会话正文格式损坏"},
      {"not json\n{}\n", "已迁移会话标题格式损坏"},
      {"[1]\n{}\n", "已迁移会话标题格式损坏"},
      {"{\"type\":\"title\"}\nnot json\n", "已迁移会话头格式损坏"},
      {"{\"type\":\"title\"}\n5\n", "已迁移会话头格式损坏"},
      {"{\"type\":\"title\"}\n{}\n\xff\n", "无法读取已迁移会话：stream did not contain valid UTF-8"},
  };
  for (auto const& [content, message] : cases) {
    write(content);
    EXPECT_EQ(repair("New"), message) << content;
    // A refused repair must leave the bytes as they were, because the file may be the user's sole
    // copy of the conversation.
    EXPECT_EQ(testing::file_text(file()), content);
    EXPECT_EQ(names(), std::vector<std::string>{"codex-s.jsonl"});
  }
}

// This is the state after an interruption between the two renames: the session file is gone and
// its content exists only in the backup. The repair has to move it back before it can read
// anything.
TEST_F(TitleRepairTest, LeftoverBackupIsSettledFirst) {
  temp.write("codex-s.jsonl.title-backup", std::string(kTitleRepairHeader) + "\n" + kTitleRepairMessage + "\n");
  EXPECT_EQ(repair("New"), "");
  EXPECT_TRUE(testing::file_text(file()).starts_with(kSortedHeader));
  EXPECT_EQ(names(), std::vector<std::string>{"codex-s.jsonl"});

  // With the file in place, the backup is only removed.
  temp.write("codex-s.jsonl.title-backup", "old");
  // The title is already current, so there is nothing to rewrite, yet the backup still has to go.
  // Its text "old" must not replace the newer session file.
  EXPECT_EQ(repair("New"), "");
  EXPECT_EQ(names(), std::vector<std::string>{"codex-s.jsonl"});
}

// Fails the rename of the staging file onto the session file, and the rename back when asked.
struct TitleRepairFailingPublish final : FileOperations {
  // Installs itself for the whole program and uninstalls itself when destroyed. It must therefore
  // live in a block that ends before the next repair meant to work normally.
  explicit TitleRepairFailingPublish(bool rollback_fails) : rollback_fails_(rollback_fails) { set_file_operations_for_testing(this); }
  ~TitleRepairFailingPublish() override { set_file_operations_for_testing(nullptr); }
  Status rename(fs::path const& from, fs::path const& to) override {
    // The source name tells the steps apart. Moving the session file to its backup has neither
    // ending and is really carried out, so the failure comes when the session file is already
    // away.
    if (from.string().ends_with(".title-staging")) return fail("Device or resource busy (os error 16)");
    if (rollback_fails_ && from.string().ends_with(".title-backup")) return fail("Permission denied (os error 13)");
    return FileOperations::rename(from, to);
  }
  bool rollback_fails_;
};

// A failed publish must never lose the content: it ends up either back under its own name or in
// the backup, whose path the error then gives.
TEST_F(TitleRepairTest, FailedPublishRollsBackOrKeepsTheBackup) {
  std::string const old = std::string(kTitleRepairHeader) + "\n" + kTitleRepairMessage + "\n";
  write(old);
  {
    TitleRepairFailingPublish failing(false);
    EXPECT_EQ(repair("New"), "无法发布标题修复：Device or resource busy (os error 16)");
  }
  EXPECT_EQ(testing::file_text(file()), old);
  // The rollback restored the file, and the staging file was removed as well.
  EXPECT_EQ(names(), std::vector<std::string>{"codex-s.jsonl"});
  {
    TitleRepairFailingPublish failing(true);
    EXPECT_EQ(repair("New"), "无法发布标题修复（Device or resource busy (os error 16)），且回滚备份也失败（Permission denied (os "
                             "error 13)）：会话文件缺失，备份保留在 " +
                                 sibling("jsonl.title-backup").string());
  }
  // With both renames refused, the backup is all that remains. Deleting it as part of the cleanup
  // would destroy the conversation.
  EXPECT_EQ(names(), std::vector<std::string>{"codex-s.jsonl.title-backup"});
  EXPECT_EQ(testing::file_text(sibling("jsonl.title-backup")), old);
  // The next repair moves the backup back first.
  EXPECT_EQ(repair("New"), "");
  EXPECT_TRUE(testing::file_text(file()).starts_with(kSortedHeader));
}

// Two reasons to refuse are reported as outcomes and not as errors: the last name record was not
// written by the import, or the file came from another source than the caller expects.
TEST_F(TitleRepairTest, UserNamesAndOtherSourcesAreLeftAlone) {
  std::string const renamed = std::string(kTitleRepairHeader) + "\n" +
                              R"({"id":"codex-2","name":"Old","type":"session_info"})" "\n" +
                              R"({"id":"pi-name-1","name":"Mine","type":"session_info"})" "\n";
  // The last name record has the id pi-name-1 and not an importer's id such as codex-2, so "Mine"
  // is taken as the user's choice and even the header keeps "Old".
  write(renamed);
  EXPECT_EQ(repair_imported_session_title(file(), "New", {}).value(), TitleRepairOutcome::UserRenamed);
  EXPECT_EQ(testing::file_text(file()), renamed);

  std::string const imported = std::string(kTitleRepairHeader) + "\n" +
                               R"({"customType":"foreign_session_import","data":{"sourcePath":"/a.jsonl"},"id":"codex-1","type":"custom"})" "\n";
  // The source path is nested in the data object of the foreign_session_import record, and that is
  // where the lookup must find it.
  write(imported);
  EXPECT_EQ(imported_session_source(file()), "/a.jsonl");
  EXPECT_EQ(repair_imported_session_title(file(), "New", {.expected_source = "/b.jsonl"}).value(),
            TitleRepairOutcome::OtherSource);
  EXPECT_EQ(testing::file_text(file()), imported);
  // The same file and title as in the refused call; only the matching source makes the difference.
  EXPECT_EQ(repair_imported_session_title(file(), "New", {.expected_source = "/a.jsonl"}).value(),
            TitleRepairOutcome::Rewritten);
}

}  // namespace
}  // namespace orv
