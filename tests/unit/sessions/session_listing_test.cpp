/*
 * Checks how session files become a sorted list of summaries, from the bytes up. The line reader
 * splits a file under a byte limit, the summary reader takes ids, name, preview and working folder
 * from its entries, and the walk gathers the files that the listing orders by time. These parts
 * run on real files, links and pipes in a temporary folder; the ordering and the text helpers at
 * the end work on values alone.
 */
#include "sessions/session_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/sessions/session_fixtures.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace testing;

// The lines a reader hands out for `content`, read through a real file.
std::vector<std::string> lines_of(TempDir const& temp, std::string const& content, std::uint64_t max_bytes = kMaxSessionFileBytes) {
  auto const path = temp.write("lines.txt", content);
  UniqueFd fd(::open(path.c_str(), O_RDONLY));
  SessionLineReader reader(fd.get(), max_bytes);
  std::vector<std::string> lines;
  while (auto next = reader.next()) {
    // Room past the text is part of what the reader promises: each line handed out must have at
    // least kLinePadding spare bytes behind it.
    EXPECT_GE(next->capacity, next->text.size() + SessionLineReader::kLinePadding);
    lines.emplace_back(next->text);
  }
  return lines;
}

TEST(SessionLineReaderTest, SplitsAtLineFeedsAcrossBufferBoundaries) {
  TempDir temp;
  std::string const long_line(3 * SessionLineReader::kBufferBytes + 17, 'x');
  std::string const edge(SessionLineReader::kBufferBytes - 1, 'e');
  // The second line ends exactly at the first read's end; the CR of a CRLF goes, a lone CR stays.
  std::string const content = edge + "\n" + "a\r\n" + "\n" + long_line + "\r\n" + "b\rc\n" + "last";
  EXPECT_EQ(lines_of(temp, content), (std::vector<std::string>{edge, "a", "", long_line, "b\rc", "last"}));
  EXPECT_EQ(lines_of(temp, "one\n"), (std::vector<std::string>{"one"}));
  EXPECT_TRUE(lines_of(temp, "").empty());
  // Stopping at the byte limit drops the line it cut.
  EXPECT_EQ(lines_of(temp, "one\ntwo\nthree", 10), (std::vector<std::string>{"one", "two"}));
  // The seven bytes are the whole file, so two is complete although the limit is reached. With 10
  // of 13 bytes above, the remaining th was a cut line and was dropped.
  EXPECT_EQ(lines_of(temp, "one\ntwo", 7), (std::vector<std::string>{"one", "two"}));  // exactly at the limit
}

// One file content and the record expected from it. The later defaults fit a file with a plain
// header and nothing else, so a case lists fields just up to the last one that differs. id is the
// thread id, which a task link can change, while session_id is the header's own.
struct SummaryCase {
  char const* what;
  std::string content;
  std::optional<std::string> id;  // nothing: no summary
  std::string session_id = "s1";
  Json name = nullptr;
  std::string preview = "未命名任务";
  std::string cwd = "/p";
};

TEST(ReadSessionSummaryTest, FollowsTheEntriesOfTheFile) {
  TempDir temp;
  std::string const image = R"({"type":"image","mimeType":"image/png","data":")" + std::string(300 * 1024, 'A') + "\"}";
  // The later of title and session_info wins, and an empty session_info name clears the name. The
  // preview shows the name when there is one, else the first user text. A header title gives way
  // to a title line before it: Old beats H. The last task link counts, so one without a task id
  // undoes t-1. A second header leaves id and cwd alone but can still supply a title.
  std::vector<SummaryCase> const cases = {
      {"user text with white space, Windows cwd", header("s1", "D:\\p") + user_message("  two \n\twords\t "), "s1", "s1",
       nullptr, "two words", "D:\\p"},
      {"session_info then title", header("s1") + naming("session_info", "name", " A ") + naming("title", "title", "B"), "s1",
       "s1", "B", "B"},
      {"title then session_info", header("s1") + naming("title", "title", "B") + naming("session_info", "name", "A"), "s1",
       "s1", "A", "A"},
      {"an empty session_info name clears the name", header("s1") + naming("title", "title", "B") +
       naming("session_info", "name", "") + user_message("hi"), "s1", "s1", nullptr, "hi"},
      {"header title, then a name", header("s1", "/p", {{"title", " T "}}) + naming("session_info", "name", "N"), "s1", "s1",
       "N", "N"},
      {"header title alone", header("s1", "/p", {{"title", "T"}}), "s1", "s1", "T", "T"},
      {"title-first layout: the leading title wins", naming("title", "title", "Old") + header("s1", "/p", {{"title", "H"}}),
       "s1", "s1", "Old", "Old"},
      {"draft task of this session", header("draft_x7") + task_link({{"taskId", "draft:x7"}}), "draft_x7", "draft_x7"},
      {"draft task of another session", header("abc") + task_link({{"taskId", "draft:x7"}}), "draft:x7", "abc"},
      {"task id", header("s1") + task_link({{"taskId", "t-1"}}), "t-1"},
      {"the second task link has no task id", header("s1") + task_link({{"taskId", "t-1"}}) + task_link(Json::object()), "s1"},
      {"a blank task id is none", header("s1") + task_link({{"taskId", " \t"}}), "s1"},
      {"image-only first user message; assistant text passed over",
       header("s1") + user_message(Json::parse("[" + image + "]")) +
           line({{"type", "message"}, {"message", {{"role", "assistant"}, {"content", "not this"}}}}) +
           user_message(Json::parse("[" + image + R"(,{"type":"text","text":5},{"type":"text","text":"second"}])")),
       "s1", "s1", nullptr, "second"},
      {"a long Chinese text is cut to 400 characters", header("s1") + user_message(chinese(1000)), "s1", "s1", nullptr,
       chinese(400)},
      {"CRLF lines, the last without a line end", "{\"type\":\"session\",\"id\":\"s1\",\"cwd\":\"/p\"}\r\n" +
       std::string(R"({"type":"title","title":"crlf"})") + "\r\n" + "not json\r\n" + R"({"type":"session_info","name":"end"})",
       "s1", "s1", "end", "end"},
      {"invalid UTF-8 halfway ends the file", header("s1") + naming("title", "title", "kept") + "{\"type\":\"title\",\"title\":\"\xff\"}\n" +
       naming("title", "title", "lost"), "s1", "s1", "kept", "kept"},
      {"the first header decides the id", header("s1") + header("s2", "/q", {{"title", "x"}}), "s1", "s1", "x", "x"},
      {"a blank header id is no session", header(" \t") + user_message("hi"), std::nullopt},
      {"no header is no session", naming("title", "title", "x") + user_message("hi"), std::nullopt},
      {"lines without a text type", header("s1") + R"({"title":"x"})" "\n" R"({"type":7,"title":"x"})" "\n[1]\n", "s1"},
      {"a line the fast parser refuses is read by the program's reader", header("s1") +
       R"({"type":"title","title":"big","n":123456789012345678901234567890})" "\n", "s1", "s1", "big", "big"},
      {"repeated keys: the last one counts", header("s1") + R"({"type":"custom","type":"title","title":"dup"})" "\n", "s1", "s1",
       "dup", "dup"},
  };
  for (auto const& c : cases) {
    auto const path = temp.write("s.jsonl", c.content);
    auto const summary = read_session_summary(path);
    if (!c.id) {
      EXPECT_FALSE(summary) << c.what;
      continue;
    }
    ASSERT_TRUE(summary) << c.what;
    Json const record = session_summary_json(*summary, path);
    EXPECT_EQ(record["id"], *c.id) << c.what;
    EXPECT_EQ(record["sessionId"], c.session_id) << c.what;
    EXPECT_EQ(record["name"], c.name) << c.what;
    EXPECT_EQ(record["preview"], c.preview) << c.what;
    EXPECT_EQ(record["cwd"], c.cwd) << c.what;
    EXPECT_EQ(record["path"], path.string()) << c.what;
    // updatedAt is the file's modification time in whole seconds, so it is compared with a fresh
    // stat and not with a clock.
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(record["updatedAt"], static_cast<std::uint64_t>(status.st_mtim.tv_sec)) << c.what;
  }
}

TEST(ReadSessionSummaryTest, RefusesWhatIsNoRegularFileOrTooLarge) {
  TempDir temp;
  auto const big = temp.write("big.jsonl", header("s1"));
  fs::resize_file(big, kMaxSessionFileBytes + 1);  // sparse, and never read
  EXPECT_FALSE(read_session_summary(big));
  // Opening a pipe for reading normally blocks until a writer comes; if the check for regular
  // files were lost, this test could hang instead of failing.
  ASSERT_EQ(::mkfifo((temp.path() / "fifo.jsonl").c_str(), 0600), 0);
  EXPECT_FALSE(read_session_summary(temp.path() / "fifo.jsonl"));  // and does not wait for a writer
  EXPECT_FALSE(read_session_summary(temp.path() / "missing.jsonl"));
}

TEST(SessionListingTest, ListsSessionFilesOnlyNewestFirst) {
  TempDir temp;
  fs::path const sessions = temp.path() / "sessions";
  auto const older = temp.write("sessions/a/older.jsonl", header("older"));
  auto const newer = temp.write("sessions/.codex-imported/codex-1.jsonl", header("newer"));
  // updatedAt holds whole seconds, so files written one after the other could tie; two hours make
  // the order certain.
  fs::last_write_time(older, fs::file_time_type::clock::now() - std::chrono::hours(2));
  // Each file has a valid header, so its name alone keeps it out: the extension is case-sensitive,
  // a bare .jsonl has no extension in std::filesystem, and d.jsonl is a folder whose file ends in
  // .txt.
  for (auto const* name : {"x.JSONL", ".jsonl", "x.jsonl.omp-legacy", "x.json", "d.jsonl/inner.txt"}) {
    temp.write(fs::path("sessions") / name, header(std::string("not-") + name));
  }
  fs::create_directories(temp.path() / "elsewhere");
  auto const outside = temp.write("elsewhere/linked.jsonl", header("linked"));
  // Neither this link nor the folder link below is followed, although linked.jsonl is a good
  // session file.
  fs::create_symlink(outside, sessions / "link.jsonl");
  fs::create_directory_symlink(temp.path() / "elsewhere", sessions / "linked-folder");
  ASSERT_EQ(::mkfifo((sessions / "fifo.jsonl").c_str(), 0600), 0);

  auto const listed = list_session_folder(sessions);
  ASSERT_EQ(listed.size(), 2u) << Json(listed);
  EXPECT_EQ(listed[0]["sessionId"], "newer");
  EXPECT_EQ(listed[0]["path"], newer.string());
  EXPECT_EQ(listed[1]["sessionId"], "older");
  EXPECT_GT(listed[0]["updatedAt"].get<std::uint64_t>(), listed[1]["updatedAt"].get<std::uint64_t>());

  EXPECT_TRUE(list_session_folder(temp.path() / "none").empty());
}

TEST(SessionListingTest, TheWalkLooksAtNoMoreThanItsEntryCount) {
  TempDir temp;
  fs::path const sessions = temp.path() / "sessions";
  fs::create_directories(sessions);
  std::string const content = header("s");
  // The <= makes one file more than the walk may look at. They share one id, which does not merge
  // them in the list.
  for (std::size_t i = 0; i <= kMaxSessionWalkEntries; ++i) {
    UniqueFd fd(::open((sessions / (std::to_string(i) + ".jsonl")).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::write(fd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  EXPECT_EQ(list_session_folder(sessions).size(), kMaxSessionWalkEntries);

  // The count is shared by every level: the folder itself is an entry of the walk.
  std::size_t counter = 0;
  std::size_t files = 0;
  // Started one level up, the walk spends one entry on the sessions folder, so one file fewer
  // fits. The caller owns the counter and starts it at zero.
  walk_session_files(temp.path(), counter, [&](fs::path const&) { ++files; });
  EXPECT_EQ(files, kMaxSessionWalkEntries - 1);
}

TEST(SessionListOrderTest, NewestFirstStableAndKeylessLast) {
  std::vector<Json> summaries;
  for (Json const& updated : {Json(300), Json(nullptr), Json(500), Json(300), Json(-1), Json(1.5), Json("9")}) {
    summaries.push_back({{"updatedAt", updated}, {"n", summaries.size()}});
  }
  summaries.push_back({{"n", summaries.size()}});
  session_list_order(summaries);
  std::vector<int> order;
  for (auto const& summary : summaries) order.push_back(summary["n"]);
  // 500 leads, then the two 300s at 0 and 3 in input order. The rest have no usable time (null,
  // -1, 1.5, a string, no key) and keep their input order at the end.
  EXPECT_EQ(order, (std::vector<int>{2, 0, 3, 1, 4, 5, 6, 7}));
}

TEST(SessionTextHelpersTest, BlankTextsFirstTextPartsAndThreadIds) {
  EXPECT_EQ(non_blank_text(std::nullopt), std::nullopt);
  EXPECT_EQ(non_blank_text(""), std::nullopt);
  EXPECT_EQ(non_blank_text(" \t\u3000"), std::nullopt);
  EXPECT_EQ(non_blank_text(" a "), " a ");

  // The image has no text and the second part's text is a number, so the third part is the first
  // that counts.
  EXPECT_EQ(first_text_part(Json::parse(R"([{"type":"image"},{"type":"text","text":5},{"type":"text","text":"hi"},{"type":"text","text":"no"}])")), "hi");
  // The type is case-sensitive, and a bare string in the list is no part.
  EXPECT_EQ(first_text_part(Json::parse(R"([{"type":"Text","text":"no"},"text"])")), std::nullopt);
  EXPECT_EQ(first_text_part(Json::array()), std::nullopt);

  EXPECT_EQ(session_thread_id("s", std::nullopt), "s");
  // A draft's task id has a colon where its session id has an underscore; when the two match that
  // way, the session id stays the thread id. With x8 against x7 they do not match, so the task id
  // wins.
  EXPECT_EQ(session_thread_id("draft_x7", "draft:x7"), "draft_x7");
  EXPECT_EQ(session_thread_id("draft_x8", "draft:x7"), "draft:x7");
  EXPECT_EQ(session_thread_id("abc", "t-1"), "t-1");
  EXPECT_EQ(untitled_task_name(), "未命名任务");
}

}  // namespace
}  // namespace orv
