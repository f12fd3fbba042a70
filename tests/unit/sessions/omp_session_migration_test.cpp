/*
 * Converts old sessions that begin with a title record into sessions that begin with a header, and
 * checks the files, backups, markers and warnings that result. Most tests call the conversion of
 * one file or the migration of a whole data folder on files in a temporary folder, and compare the
 * text byte for byte. Replaced file operations and a hook that runs after staging stand in for
 * failed renames, a killed process and edits made in the meantime. The rule behind these tests is
 * that the old content survives, in place or as the .omp-legacy backup, until the new file is
 * published. Later tests cover remembered failures, listings that wait for a running migration,
 * and the start-up hook.
 */
#include "sessions/omp_session_migration.h"

#include <future>
#include <regex>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "host/headless_app.h"
#include "sessions/migration_failures.h"
#include "sessions/session_listing.h"
#include "sessions/session_temporaries.h"
#include "shell/setup_app.h"
#include "support/files.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The \n is a JSON escape inside a raw string, so the title holds a line break and trailing
// spaces. It is converted to "My title": the break becomes a space and the ends are trimmed. The
// updatedAt value becomes the time of the name record.
constexpr char kTitle[] = R"({"type":"title","title":"My\ntitle  ","updatedAt":"2025-05-06T07:08:09.000Z"})";
constexpr char kHeader[] = R"({"version":3,"type":"session","id":"s1","timestamp":"2025-01-01T00:00:00.000Z","cwd":"D:\\p"})";
// The keys are not in sorted order and the text is not ASCII, so the comparisons would show a body
// line that was parsed and written anew instead of copied.
constexpr char kMessage[] = R"({"type":"message","id":"m1","parentId":null,"message":{"role":"user","content":"你好"}})";
// The header is written anew with its keys sorted. The title is merged in, and titleSource marks
// it as taken from the old title record.
constexpr char kConvertedHeader[] =
    R"({"cwd":"D:\\p","id":"s1","timestamp":"2025-01-01T00:00:00.000Z","title":"My title","titleSource":"legacy-omp","type":"session","version":3})";

// The converted text with the name record's random id made fixed.
std::string fixed_ids(std::string const& text) {
  // The pattern takes only version 4 UUIDs: the third group starts with 4 and the fourth with 8,
  // 9, a or b. An id of another form is not replaced, so the comparison with omp-title-ID fails.
  static std::regex const id(R"(omp-title-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  return std::regex_replace(text, id, "omp-title-ID");
}

// The parent is passed as raw JSON, either a quoted id or null; the name and timestamp are put
// between quotes here. The keys are in sorted order, as the conversion writes them.
std::string name_record(std::string const& name, std::string const& parent, std::string const& timestamp) {
  return R"({"id":"omp-title-ID","name":")" + name + R"(","parentId":)" + parent + R"(,"timestamp":")" + timestamp +
         R"(","type":"session_info"})" "\n";
}

struct OmpMigrationTest : ::testing::Test {
  fs::path data() const { return temp.path() / "data"; }
  fs::path sessions() const { return data() / "omp-home" / "sessions"; }
  fs::path write(std::string const& relative, std::string const& content) const {
    return temp.write(fs::path("data/omp-home/sessions") / relative, content);
  }
  // The files of the sessions folder other than `except`.
  std::vector<std::string> others(fs::path const& except) const {
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(except.parent_path())) {
      if (entry.path() != except) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  TempDir temp;
};

TEST_F(OmpMigrationTest, ConvertsATitleFirstFileAndWritesTheMarker) {
  std::string const old = std::string(kTitle) + "\n" + kHeader + "\n" + kMessage + "\n";
  auto const file = write("a/s1.jsonl", old);
  auto const report = migrate_omp_sessions_in(data());
  EXPECT_EQ(report.warnings, std::vector<std::string>{});
  EXPECT_EQ(report.migrated, 1u);
  // The name record goes at the end, with the last body record, m1, as its parent. Its time is the
  // title's updatedAt, not the older timestamp in the header.
  EXPECT_EQ(fixed_ids(testing::file_text(file)), std::string(kConvertedHeader) + "\n" + kMessage + "\n" +
                                            name_record("My title", "\"m1\"", "2025-05-06T07:08:09.000Z"));
  EXPECT_EQ(testing::file_text(sessions() / "a/s1.jsonl.omp-legacy"), old);
  EXPECT_EQ(testing::file_text(data() / ".orvendale-omp-sessions-migrated-v1"), "legacy OMP title-first sessions -> Pi sessions\n");
  EXPECT_EQ(kOmpMigrationMarkerContent.size(), 47u);
  EXPECT_EQ(others(file), std::vector<std::string>{"s1.jsonl.omp-legacy"});

  // A second start finds the marker and reads nothing.
  write("b/s2.jsonl", old);
  // The new file is in the old form, so only the marker can be the reason that nothing is
  // migrated.
  EXPECT_EQ(migrate_omp_sessions_in(data()).migrated, 0u);
  EXPECT_EQ(testing::file_text(sessions() / "b/s2.jsonl"), old);
}

TEST_F(OmpMigrationTest, SingleFiles) {
  std::string const title = std::string(kTitle) + "\n";
  std::string const header = std::string(kHeader) + "\n";
  std::string const message = std::string(kMessage) + "\n";
  std::string const plain_header = R"({"type":"session","id":"s1"})" "\n";
  std::string const sorted_header = R"({"id":"s1","type":"session"})" "\n";
  // The result is true for a converted file, false for one that is left alone because it does not
  // start with a title, and an error text for an old session that cannot be converted.
  struct Case {
    char const* what;
    std::string content;
    Result<bool> result;
    std::string output;  // for a converted file
  };
  // The converted cases fix the rules for the name record. Its time is updatedAt, else the
  // header's timestamp ("H"), else 1970. Its parent is the last id in the body that is not empty,
  // else null. It is left out when the title is missing or blank, or when the body already has a
  // session_info record. A title in the header stays as it is, and no titleSource is added. Blank
  // lines and carriage returns are dropped, and a last line without a newline gets one.
  std::vector<Case> const cases = {
      {"already a Pi session", header + message, false},
      {"empty", "", false},
      {"first line not JSON", "hello\n" + header, false},
      {"first line blank, then not a title", " \n\t\n" + header, false},
      {"first line not UTF-8", "{\"type\":\"title\",\"title\":\"\xff\"}\n" + header,
       fail("无法读取旧 OMP 会话：stream did not contain valid UTF-8")},
      {"title but no header", title + "\n  \n", fail("旧 OMP 会话缺少 session 头记录")},
      {"header not an object", title + "[1]\n", fail("旧 OMP session 头记录不是 JSON 对象")},
      {"header not JSON", title + "{\"type\":\n", fail("旧 OMP session 头记录不是有效 JSON：EOF while parsing a value at line 2 column 0")},
      {"second record not a header", title + message, fail("旧 OMP 会话第二条记录不是 session 头")},
      {"blank header id", title + R"({"type":"session","id":" "})" "\n", fail("旧 OMP session 头缺少有效 id")},
      {"body line not JSON", title + header + "oops\n", fail("旧 OMP 正文记录不是有效 JSON：expected value at line 1 column 1")},
      {"body line not an object", title + header + "7\n", fail("旧 OMP 正文记录不是 JSON 对象")},
      {"body not UTF-8", title + header + "{\"a\":\"\xff\"}\n", fail("会话不是 UTF-8 JSONL")},
      {"header with its own title", title + R"({"type":"session","id":"s1","title":"Own"})" "\n" + message, true,
       R"({"id":"s1","title":"Own","type":"session"})" "\n" + message + name_record("My title", "\"m1\"", "2025-05-06T07:08:09.000Z")},
      {"no title", R"({"type":"title"})" "\n" + plain_header + message, true, sorted_header + message},
      {"blank title", R"({"type":"title","title":" \r\n "})" "\n" + plain_header, true, sorted_header},
      {"a name in the body already", title + plain_header + R"({"type":"session_info","id":"n","name":"x"})" "\n", true,
       R"({"id":"s1","title":"My title","titleSource":"legacy-omp","type":"session"})" "\n"
       R"({"type":"session_info","id":"n","name":"x"})" "\n"},
      {"no body ids and no times", R"({"type":"title","title":"T"})" "\n" + plain_header + R"({"type":"x","id":""})" "\n", true,
       R"({"id":"s1","title":"T","titleSource":"legacy-omp","type":"session"})" "\n" R"({"type":"x","id":""})" "\n" +
           name_record("T", "null", "1970-01-01T00:00:00.000Z")},
      {"header time, blank lines and CRLF", "\r\n" R"({"type":"title","title":"T"})" "\r\n\r\n" R"({"type":"session","id":"s1","timestamp":"H"})"
       "\r\n \r\n" R"({"id":"a"})" "\r\n\n" R"({"id":"b"})", true,
       R"({"id":"s1","timestamp":"H","title":"T","titleSource":"legacy-omp","type":"session"})" "\n" R"({"id":"a"})" "\n"
       R"({"id":"b"})" "\n" + name_record("T", "\"b\"", "H")},
  };
  for (auto const& c : cases) {
    auto const file = write("case.jsonl", c.content);
    auto const result = convert_omp_session(file);
    EXPECT_EQ(result, c.result) << c.what;
    // Comparing with a Result keeps three outcomes apart; testing the result alone would treat a
    // successful "nothing to convert" like a conversion.
    if (result == Result<bool>(true)) {
      EXPECT_EQ(fixed_ids(testing::file_text(file)), c.output) << c.what;
      // The backup holds the old bytes exactly, with their CRLF endings and blank lines, though
      // the converted file has lost them.
      EXPECT_EQ(testing::file_text(sessions() / "case.jsonl.omp-legacy"), c.content) << c.what;
    } else {
      EXPECT_EQ(testing::file_text(file), c.content) << c.what;
      EXPECT_EQ(others(file), std::vector<std::string>{}) << c.what;  // no staging file, no backup
    }
    // The cases share one file name. A backup left from the case before would differ from the next
    // content and stop that conversion.
    fs::remove_all(sessions());
  }
}

TEST_F(OmpMigrationTest, ExistingBackupsAndLinks) {
  std::string const old = std::string(kTitle) + "\n" + kHeader + "\n";
  auto const file = write("s1.jsonl", old);
  write("s1.jsonl.omp-legacy", old);
  // This is the state after a run that made the backup but never published. Refusing it would
  // leave the session unconverted at each start.
  EXPECT_EQ(convert_omp_session(file), true);  // an equal backup is reused

  auto const other = write("s2.jsonl", old);
  // A backup with other content may be the only copy of something, so it is not overwritten and
  // the session stays in its old form.
  write("s2.jsonl.omp-legacy", "something else");
  EXPECT_EQ(convert_omp_session(other).error(), "旧 OMP 备份与当前会话不一致，已停止转换");
  EXPECT_EQ(testing::file_text(other), old);

  auto const outside = temp.write("outside/s3.jsonl", old);
  fs::create_symlink(outside, sessions() / "link.jsonl");
  // The linked folder holds s3.jsonl, so following either link would add a path and let the
  // migration rewrite a file outside the sessions folder.
  fs::create_directory_symlink(outside.parent_path(), sessions() / "linked");
  std::vector<fs::path> paths;
  EXPECT_EQ(collect_omp_session_files(sessions(), paths), std::nullopt);
  // The two .omp-legacy backups are in the same folder but are not collected.
  EXPECT_EQ(paths.size(), 2u);  // s1 and s2 only
  migrate_omp_sessions_in(data());
  EXPECT_EQ(testing::file_text(outside), old);
}

TEST_F(OmpMigrationTest, Limits) {
  OmpMigrationOptions options;
  options.max_header_line_bytes = 64;
  std::string const header = R"({"type":"session","id":"s1"})";
  // The JSON around the x's takes 27 bytes and the newline one more, so 64 - 28 = 36 x's make a
  // line of exactly 64 bytes. The newline counts towards the limit.
  std::string const at_limit = R"({"type":"title","title":")" + std::string(64 - 28, 'x') + "\"}\n";
  ASSERT_EQ(at_limit.size(), 64u);
  EXPECT_EQ(convert_omp_session(write("a.jsonl", at_limit + header), options), true);
  EXPECT_EQ(convert_omp_session(write("b.jsonl", " " + at_limit + header), options).error(), "旧 OMP 会话头记录超过 1 MiB 安全上限");

  std::string const small = R"({"type":"title","title":"T"})" "\n" + header + "\n";
  // The limit is the exact size of this session, which still passes; the extra space in d.jsonl is
  // one byte too many.
  options.max_file_bytes = small.size();
  EXPECT_EQ(convert_omp_session(write("c.jsonl", small), options), true);
  EXPECT_EQ(convert_omp_session(write("d.jsonl", small + " "), options).error(), "旧 OMP 会话超过 256 MiB 安全上限");
  auto const sparse = write("e.jsonl", small);
  // No options are passed in this case, so the default limit applies. resize_file adds the bytes
  // without the test having to write them, and the refusal is due to size, since the content at
  // the start is a valid old session.
  fs::resize_file(sparse, 256ull * 1024 * 1024 + 1);
  EXPECT_EQ(convert_omp_session(sparse).error(), "旧 OMP 会话超过 256 MiB 安全上限");

  fs::remove_all(sessions());
  for (int i = 0; i < 6; ++i) write("many/" + std::to_string(i) + ".jsonl", small);
  std::vector<fs::path> paths;
  EXPECT_EQ(collect_omp_session_files(sessions(), paths, 5), "旧 OMP 会话数量超过 20,000 条安全上限");
  // Going over the cap gives a warning but does not shorten the list: all six paths are there with
  // a cap of 5.
  EXPECT_EQ(paths.size(), 6u);
  // The paths are appended, so without this the next call would add to the six already listed.
  paths.clear();
  EXPECT_EQ(collect_omp_session_files(sessions(), paths, 6), std::nullopt);
}

// Fails the renames (and, when asked, pretends to delete without deleting).
struct FailingPublish final : FileOperations {
  explicit FailingPublish(int failing_renames, bool keep_deleted = false)
      : failing_renames_(failing_renames), keep_deleted_(keep_deleted) {
    // The object is in force from construction to destruction. Tests keep it in a block of its
    // own, so that the checks after it and the next case use the real operations.
    set_file_operations_for_testing(this);
  }
  ~FailingPublish() override { set_file_operations_for_testing(nullptr); }
  Status rename(fs::path const& from, fs::path const& to) override {
    // Only renames of a staging file are counted; the left side is tested first, so others do not
    // use up a failure. With 1 the first attempt fails and the retry passes, with 2 both fail.
    if (from.string().find(".orvendale-staged-") != std::string::npos && failing_renames_-- > 0) return fail("Device or resource busy (os error 16)");
    return FileOperations::rename(from, to);
  }
  Status remove_file(fs::path const& path) override {
    // Reports success but leaves the session in place. A staging name goes on after .jsonl, so its
    // extension is a different one and its removal is real.
    if (keep_deleted_ && path.extension() == ".jsonl") return ok();
    return FileOperations::remove_file(path);
  }
  int failing_renames_;
  bool keep_deleted_;
};

TEST_F(OmpMigrationTest, ChangesAndFailedRenamesNeverLoseTheSession) {
  std::string const old = std::string(kTitle) + "\n" + kHeader + "\n" + kMessage + "\n";
  auto const file = write("s1.jsonl", old);

  OmpMigrationOptions options;
  // The hook runs when the new text is staged but not yet published, the moment at which a running
  // program could still append to the session.
  options.after_staging = [](fs::path const& path) { (void)write_file(path, "changed\n", WriteOptions{.no_follow = false}); };
  EXPECT_EQ(convert_omp_session(file, options).error(), "会话在转换期间发生变化，已保留原文件");
  EXPECT_EQ(testing::file_text(file), "changed\n");
  // The backup is gone as well as the staging file. It held the content from before the change,
  // and left there it would differ from the session and block the next attempt.
  EXPECT_EQ(others(file), std::vector<std::string>{});

  (void)write_file(file, old);
  {
    FailingPublish publish(1);  // the first rename fails: the file is deleted and the rename repeated
    EXPECT_EQ(convert_omp_session(file), true);
  }
  // The retry published the new form. Deleting the session first was allowed only because the
  // backup already held its content.
  EXPECT_TRUE(testing::file_text(file).starts_with(kConvertedHeader));
  EXPECT_EQ(others(file), std::vector<std::string>{"s1.jsonl.omp-legacy"});

  auto const second = write("s2.jsonl", old);
  {
    FailingPublish publish(2);  // both fail: the old content is put back
    EXPECT_EQ(convert_omp_session(second).error(),
              "无法发布 Pi 会话（原始错误：Device or resource busy (os error 16)，重试错误：Device or resource busy (os error 16)）");
  }
  EXPECT_EQ(testing::file_text(second), old);
  // The backup stays after a failed publication. It equals the restored session, so a later
  // attempt can use it again.
  EXPECT_EQ(testing::file_text(sessions() / "s2.jsonl.omp-legacy"), old);
  EXPECT_EQ(fs::exists(sessions() / "s1.jsonl"), true);

  auto const third = write("s3.jsonl", old);
  std::string error;
  {
    FailingPublish publish(2, true);  // and the restore fails as well: the staging file stays and is named
    error = convert_omp_session(third).error();
  }
  std::vector<fs::path> staged;
  for (auto const& entry : fs::directory_iterator(sessions())) {
    // The staging file lies beside the session, under the session's name with a dot before it and
    // a suffix after it. The search text includes s3, so leftovers of the earlier cases would not
    // be counted.
    if (entry.path().string().find(".s3.jsonl.orvendale-staged-") != std::string::npos) staged.push_back(entry.path());
  }
  ASSERT_EQ(staged.size(), 1u);
  // The error must give the full path, because the staging file is kept on purpose and the message
  // is how a user can find it.
  EXPECT_NE(error.find("转换结果保留在 " + staged[0].string()), std::string::npos) << error;
  EXPECT_EQ(testing::file_text(third), old);
}

// Stands for a kill: the first publication rename fails and the process dies at the retry, after the delete.
struct KilledAtTheRetry final : FileOperations {
  KilledAtTheRetry() { set_file_operations_for_testing(this); }
  ~KilledAtTheRetry() override { set_file_operations_for_testing(nullptr); }
  Status rename(fs::path const& from, fs::path const& to) override {
    // Renames that do not start from a staging file go through, so the kill falls in the
    // publication and nowhere else.
    if (from.string().find(".orvendale-staged-") == std::string::npos) return FileOperations::rename(from, to);
    // The first failure has to be an ordinary error, since that is what leads to deleting the
    // session and trying again. The exception then ends the second attempt while no file has the
    // session's name.
    if (renames_++ == 0) return fail("Device or resource busy (os error 16)");
    throw std::runtime_error("killed");
  }
  int renames_ = 0;
};

TEST_F(OmpMigrationTest, AKillInThePublicationLeavesTheOldSessionForTheNextStart) {
  std::string const old = std::string(kTitle) + "\n" + kHeader + "\n" + kMessage + "\n";
  auto const file = write("a/s1.jsonl", old);
  {
    KilledAtTheRetry killed;
    EXPECT_THROW((void)convert_omp_session(file), std::runtime_error);
  }
  // Makes sure that the kill came after the delete; otherwise the sweep below would have nothing
  // to restore and the test would prove nothing.
  ASSERT_FALSE(fs::exists(file));

  // The next start: its sweep runs before the migration, and everything left is older than that process.
  sweep_session_temporaries(sessions(), fs::file_time_type::clock::now() + std::chrono::seconds(1));
  // The sweep has put the old content back under the session's name, which the migration needs,
  // for it collects .jsonl files and would pass over a backup alone.
  EXPECT_EQ(testing::file_text(file), old);
  // The staging file of the dead process is gone too. The backup remains, and as it equals the
  // session, the migration below can reuse it.
  EXPECT_EQ(others(file), std::vector<std::string>{"s1.jsonl.omp-legacy"});
  EXPECT_EQ(migrate_omp_sessions_in(data()).migrated, 1u);
  EXPECT_TRUE(testing::file_text(file).starts_with(kConvertedHeader));
}

TEST_F(OmpMigrationTest, MarkersAndRememberedFailures) {
  // Nothing to convert, not even a sessions folder: the marker is written.
  fs::create_directories(data());
  EXPECT_EQ(migrate_omp_sessions_in(data()).warnings, std::vector<std::string>{});
  EXPECT_TRUE(fs::is_regular_file(data() / ".orvendale-omp-sessions-migrated-v1"));
  fs::remove(data() / ".orvendale-omp-sessions-migrated-v1");

  // The title and header are good and only the body is broken, so the failure comes after the file
  // has been recognised as an old session.
  std::string const bad = std::string(kTitle) + "\n" + kHeader + "\nnot json\n";
  auto const file = write("bad.jsonl", bad);
  auto const good = write("good.jsonl", std::string(kTitle) + "\n" + kHeader + "\n");
  auto first = migrate_omp_sessions_in(data());
  // One bad file does not stop the others: good.jsonl is converted in the same run.
  EXPECT_EQ(first.migrated, 1u);
  ASSERT_EQ(first.warnings.size(), 1u);
  EXPECT_TRUE(first.warnings[0].starts_with(file.string() + "：旧 OMP 正文记录不是有效 JSON：")) << first.warnings[0];
  // The marker would end all later attempts, so it is held back while a failure is new. The
  // failures file records which file it was.
  EXPECT_FALSE(fs::exists(data() / ".orvendale-omp-sessions-migrated-v1"));
  EXPECT_TRUE(fs::exists(data() / ".orvendale-omp-sessions-failures-v1"));

  // The unchanged bad file is passed over: no warning, and the marker is written.
  auto second = migrate_omp_sessions_in(data());
  // That the failure is remembered lets the marker be written, so a file that cannot be converted
  // does not cost a scan at each start.
  EXPECT_EQ(second.warnings, std::vector<std::string>{});
  EXPECT_EQ(second.migrated, 0u);
  EXPECT_TRUE(fs::exists(data() / ".orvendale-omp-sessions-migrated-v1"));

  // A bad file that changed is tried again.
  fs::remove(data() / ".orvendale-omp-sessions-migrated-v1");
  (void)write_file(file, bad + "still not json\n");
  auto third = migrate_omp_sessions_in(data());
  // The file is still broken, so it warns again. This also keeps the marker away, and the fourth
  // run needs no deletion before it.
  EXPECT_EQ(third.warnings.size(), 1u);
  (void)write_file(file, std::string(kTitle) + "\n" + kHeader + "\n");
  auto fourth = migrate_omp_sessions_in(data());
  EXPECT_EQ(fourth.warnings, std::vector<std::string>{});
  EXPECT_EQ(fourth.migrated, 1u);
  EXPECT_TRUE(testing::file_text(good).starts_with(kConvertedHeader));

  // A file that changed while it was converted is remembered as it was tried, so its new content is tried.
  fs::remove(data() / ".orvendale-omp-sessions-migrated-v1");
  std::string const title_first = std::string(kTitle) + "\n" + kHeader + "\n";
  auto const moving = write("moving.jsonl", title_first);
  OmpMigrationOptions options;
  // The hook is called for each staged file; the path check limits the change to moving.jsonl. The
  // added line is valid, so the file can be converted the next time.
  options.after_staging = [&](fs::path const& path) {
    if (path == moving) (void)write_file(path, title_first + kMessage + "\n");
  };
  EXPECT_EQ(migrate_omp_sessions_in(data(), options).warnings,
            std::vector<std::string>{moving.string() + "：会话在转换期间发生变化，已保留原文件"});
  // If the failure had been recorded with the state of the file after the change, this run would
  // pass it over. The hook is not set here, so the conversion goes through.
  EXPECT_EQ(migrate_omp_sessions_in(data()).migrated, 1u);
  EXPECT_TRUE(testing::file_text(moving).starts_with(kConvertedHeader));
}


// A listing asked for while the migration rewrites the folder never answers a part of it as the whole: within
// its wait it answers once the migration has ended, with every session in its new form; past its wait it
// says the sessions are still being prepared.
TEST_F(OmpMigrationTest, ListingsWaitForTheMigrationOfTheirFolder) {
  std::string const old = std::string(kTitle) + "\n" + kHeader + "\n" + kMessage + "\n";
  write("a/s1.jsonl", old);
  std::string second = old;
  // Replaces the nine characters of the id field, which gives a second session that differs from
  // the first in its id alone.
  second.replace(second.find(R"("id":"s1")"), 9, R"("id":"s2")");
  write("b/s2.jsonl", second);
  HeadlessApp app(HeadlessApp::Paths{.app_data_dir = data(), .app_log_dir = temp.path() / "logs", .resource_dir = temp.path()});

  // One promise tells the test that the migration is in the middle of its work; the other lets the
  // migration go on. No sleep is needed to hit that moment.
  std::promise<void> paused;
  std::promise<void> go_on;
  auto go_on_signal = go_on.get_future().share();
  bool first = true;
  OmpMigrationOptions options;
  options.after_staging = [&](fs::path const&) {
    // Only the first staged file pauses. Setting the promise again for the second file would
    // throw, and the migration would end with that exception.
    if (!std::exchange(first, false)) return;
    paused.set_value();
    // The wait has a limit, so a check that fails before go_on is set ends the test late instead
    // of hanging it for good.
    go_on_signal.wait_for(std::chrono::seconds(60));
  };
  // The async policy is needed: a deferred task would not start until get(), and the wait for the
  // pause would run out.
  auto migration = std::async(std::launch::async, [&] { return migrate_omp_sessions_in(data(), options); });
  ASSERT_EQ(paused.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

  // The migration is held at its first file, so 20 ms are sure to run out. The answer is an error
  // and not a list of the files done so far.
  auto const refused = list_pi_sessions(app, std::chrono::milliseconds(20));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kSessionsBeingPreparedText);

  auto listing = std::async(std::launch::async, [&] { return list_pi_sessions(app, std::chrono::seconds(60)); });
  // A timeout here means that the listing is still waiting, so it neither answered with a part of
  // the folder nor gave up early.
  EXPECT_EQ(listing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // The migration must be released before get() is called on it, as that call blocks until the
  // migration has ended.
  go_on.set_value();
  EXPECT_EQ(migration.get().migrated, 2u);
  auto const listed = listing.get();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  // The title now comes from the converted form, so this name on both entries shows that the
  // listing read the folder after the last file was done.
  for (auto const& summary : *listed) EXPECT_EQ(summary["name"], "My title") << summary;

  // Nothing migrates any more: listings answer at once.
  EXPECT_TRUE(list_pi_sessions(app, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

// The setup hook's own slot runs the migration on the application's data folder.
TEST(OmpMigrationSetupTest, TheSetupHookConvertsAtStartUp) {
  // The temporary folder itself is the application's data folder in this test, so the session path
  // has no "data" in front.
  TempDir temp;
  std::string const old = std::string(kTitle) + "\n" + kHeader + "\n";
  auto const file = temp.write("omp-home/sessions/s1.jsonl", old);
  HeadlessApp app(HeadlessApp::Paths{.app_data_dir = temp.path(), .app_log_dir = temp.path() / "logs", .resource_dir = temp.path()});
  // The slot is used as it is by default, which shows that start-up is connected to the real
  // migration and not only that the migration works when called directly.
  SetupServices services;
  auto const report = services.migrate_omp_sessions(app);
  EXPECT_EQ(report.migrated, 1u);
  EXPECT_EQ(report.warnings, std::vector<std::string>{});
  std::string const converted = testing::file_text(file);
  EXPECT_TRUE(converted.starts_with(kConvertedHeader));
  // The first call wrote the marker, so the second converts nothing and the session keeps its
  // exact bytes, with no second name record added.
  EXPECT_EQ(services.migrate_omp_sessions(app).migrated, 0u);
  EXPECT_EQ(testing::file_text(file), converted);
}

}  // namespace
}  // namespace orv
