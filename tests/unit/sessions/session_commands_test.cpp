/*
 * Checks session rename and delete by running them on real files in a temporary folder and
 * comparing both the answer and the bytes left on disk. The fixture puts files where the harness
 * looks for them and calls the commands by name with JSON arguments; other checks call the
 * functions underneath directly. An answer of true means the work was done, false that nothing
 * matched, and an error that the request was refused or failed.
 */
#include "sessions/session_commands.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "host/headless_app.h"
#include "sessions/pi_session_path.h"
#include "sessions/session_listing.h"
#include "support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/agent_runtime/command_harness.h"
#include "tests/unit/sessions/session_fixtures.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The session files of one data folder, reached through the commands as the interface reaches them.
struct SessionCommandsTest : ::testing::Test {
  fs::path sessions() const { return temp.path() / "omp-home" / "sessions"; }
  fs::path write(std::string const& relative, std::string const& content) const {
    return temp.write(fs::path("omp-home") / "sessions" / relative, content);
  }
  Result<Json> rename(std::string const& id, std::string const& name) {
    return harness.call("pi_session_rename", to_compact_json(Json{{"sessionId", id}, {"name", name}}));
  }
  Result<Json> remove(std::string const& id) {
    return harness.call("pi_session_delete", to_compact_json(Json{{"sessionId", id}}));
  }

  // Declared before the harness, which takes its path: members are built in this order and
  // destroyed in reverse, so the folder outlives the harness.
  TempDir temp;
  CommandHarness harness{temp.path()};
};

TEST(ValidateSessionNameTest, TrimsAndRefusesControlsAndOverlongNames) {
  EXPECT_EQ(validate_session_name("  新名字 \t").value(), "新名字");
  // The limit counts characters after trimming: 200 of them take 600 bytes in UTF-8 and still
  // pass, while 201 are refused below.
  EXPECT_EQ(validate_session_name(" " + chinese(200) + " ").value(), chinese(200));
  // The ideographic space U+3000 is trimmed as white space, which leaves that name empty. A tab is
  // trimmed at the ends but refused inside. The literal is split after \x7f because the hex escape
  // would take the b as another digit.
  for (std::string const& refused : {std::string(""), std::string(" \u3000 "), chinese(201), std::string("a\tb"),
                                    std::string("a\nb"), std::string("a\x7f" "b"), std::string("a\u0085b"), std::string("a\u009fb")}) {
    EXPECT_EQ(validate_session_name(refused).error(), kSessionNameInvalidText) << refused;
  }
  EXPECT_TRUE(validate_session_name("a\u00a0b"));  // above the C1 block
}

TEST_F(SessionCommandsTest, RenameAppendsOneNamingEntryAfterTheLastEntry) {
  // The parent and the time come from different lines: m2 is the last id that is not empty, while
  // the custom entry after it holds the last timestamp. The closing line is not JSON and has to be
  // passed over.
  std::string const before = header("s1") + user_message("hi", "m1") +
                             line({{"type", "message"}, {"id", "m2"}, {"timestamp", "2026-03-04T05:06:07.000Z"}}) +
                             line({{"type", "custom"}, {"id", ""}, {"timestamp", "2026-03-04T05:06:08.000Z"}}) + "not json\n";
  auto const file = write("a/s1.jsonl", before);
  ASSERT_EQ(rename("  s1 ", "  新名字  ").value(), true);

  std::string const after = testing::file_text(file);
  ASSERT_TRUE(after.starts_with(before));
  std::string const added = after.substr(before.size());
  std::smatch match;
  // regex_match needs the whole added text to fit, so a second added line would fail. In the UUID
  // the fixed 4 marks the version and [89ab] the variant.
  ASSERT_TRUE(std::regex_match(added, match, std::regex(
      R"re(\{"id":"pi-name-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","name":"新名字",)re"
      R"re("parentId":"m2","timestamp":"2026-03-04T05:06:08.000Z","type":"session_info"\}\n)re")))
      << added;

  auto const listed = list_session_folder(sessions());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "新名字");
}

TEST_F(SessionCommandsTest, RenameWithoutIdsOrTimesChainsToNothing) {
  auto const file = write("s1.jsonl", R"({"type":"session","id":"s1","cwd":"/p"})" "\n");
  ASSERT_EQ(validate_session_name("x"), "x");
  // The header's id is the last id here: the file has one entry.
  ASSERT_EQ(rename("s1", "x").value(), true);
  EXPECT_NE(testing::file_text(file).find(R"("parentId":"s1","timestamp":"1970-01-01T00:00:00.000Z")"), std::string::npos);

  auto const bare = temp.write("bare.jsonl", "[1]\n{\"type\":\"x\",\"id\":5}\n");
  ASSERT_TRUE(append_session_name(bare, "y"));
  EXPECT_NE(testing::file_text(bare).find(R"("parentId":null,"timestamp":"1970-01-01T00:00:00.000Z")"), std::string::npos);
  // The 30-digit number fits no 64-bit integer, yet the entry's id and time must still be picked
  // up. Tb shows that the time is copied as text and not parsed as a date.
  auto const big = temp.write("big.jsonl", R"({"type":"x","id":"big","timestamp":"Tb","n":123456789012345678901234567890})" "\n");
  ASSERT_TRUE(append_session_name(big, "z"));
  EXPECT_NE(testing::file_text(big).find(R"("parentId":"big","timestamp":"Tb")"), std::string::npos);
  EXPECT_EQ(append_session_name(temp.path() / "gone.jsonl", "y").error(), kSessionMissingText);
  EXPECT_FALSE(fs::exists(temp.path() / "gone.jsonl"));
}

TEST_F(SessionCommandsTest, RenameOfAFileCutMidLineStartsANewLine) {
  std::string const cut = header("s1") + R"({"type":"message","id":"m9","timestamp":"T9","message":{"role":"user","content":"hi"}})";
  auto const file = write("s1.jsonl", cut);
  ASSERT_EQ(rename("s1", "named").value(), true);
  std::string const after = testing::file_text(file);
  // Without the added line feed the new entry would run on from m9's closing brace, and the joined
  // line would no longer parse.
  ASSERT_TRUE(after.starts_with(cut + "\n")) << after;
  ASSERT_TRUE(after.ends_with("\n"));
  // Both the line that was cut and the naming entry are whole entries now.
  auto const record = parse_json(after.substr(cut.size() + 1));
  ASSERT_TRUE(record) << after;
  EXPECT_EQ((*record)["parentId"], "m9");
  auto const summary = read_session_summary(file);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->name, "named");
  EXPECT_EQ(summary->preview, "hi");
}

TEST_F(SessionCommandsTest, NoMatchOrSeveralMatchesWriteNothing) {
  // shared is the task id of the first file and the session id of the second, so a lookup by it
  // hits two files.
  auto const first = write("one.jsonl", header("s1") + task_link({{"taskId", "shared"}}));
  auto const second = write("two.jsonl", header("shared"));
  std::string const first_before = testing::file_text(first);
  std::string const second_before = testing::file_text(second);

  EXPECT_EQ(rename("nobody", "x").value(), false);
  // An empty id is just no match for a rename, whereas a blank id given to delete is an error.
  EXPECT_EQ(rename("", "x").value(), false);
  EXPECT_EQ(rename("shared", "x").error(), kSessionIdNotUniqueText);
  EXPECT_EQ(remove("shared").error(), kSessionIdNotUniqueText);
  EXPECT_EQ(rename("s1", "a\tb").error(), kSessionNameInvalidText);
  EXPECT_EQ(testing::file_text(first), first_before);
  EXPECT_EQ(testing::file_text(second), second_before);

  // The thread id, the session id and the task id all name the session.
  EXPECT_EQ(rename("two", "x").value(), false);
  auto const found = find_session_file(sessions(), "s1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, first);
}

TEST_F(SessionCommandsTest, DeleteRemovesTheFileItsAttachmentsAndItsBackup) {
  auto const file = write("a/s1.jsonl", header("s1") + task_link({{"taskId", "t-1"}}));
  auto const attachment = write("a/s1/picture.png", "png");
  auto const backup = write("a/s1.jsonl.omp-legacy", "old");
  auto const outside = temp.write("outside/keep.txt", "keep");
  // Deleting the folder has to remove this link itself and not follow it to keep.txt.
  fs::create_symlink(outside, attachment.parent_path() / "link-out");
  auto const unrelated = write("a/other/keep.txt", "keep");

  EXPECT_EQ(remove("nobody").value(), false);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(remove(" t-1 ").value(), true);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(attachment.parent_path()));
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_EQ(remove("t-1").value(), false);
}

TEST_F(SessionCommandsTest, DeleteLeavesALinkedAttachmentFolderAndItsTarget) {
  auto const file = write("s1.jsonl", header("s1"));
  auto const target = temp.write("target/keep.txt", "keep");
  // A link stands where the attachment folder would be; it is neither followed nor removed, and
  // the delete still counts as done.
  fs::create_directory_symlink(target.parent_path(), sessions() / "s1");
  EXPECT_EQ(remove("s1").value(), true);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_symlink(sessions() / "s1"));
  EXPECT_TRUE(fs::exists(target));
}

// Refuses to remove the files whose names end in `suffix`.
struct RefusedRemovals final : FileOperations {
  // Installs itself for the whole program, and the destructor clears that again. An instance
  // therefore belongs in a small block, and two must not overlap: the first to end would switch
  // off the other.
  explicit RefusedRemovals(std::string suffix) : suffix_(std::move(suffix)) { set_file_operations_for_testing(this); }
  ~RefusedRemovals() override { set_file_operations_for_testing(nullptr); }
  Status remove_file(fs::path const& path) override {
    if (path.string().ends_with(suffix_)) return fail("Permission denied (os error 13)");
    return FileOperations::remove_file(path);
  }
  std::string suffix_;
};

TEST_F(SessionCommandsTest, DeleteFailuresAfterTheFileAndBefore) {
  write("s1.jsonl", header("s1"));
  auto const backup = write("s1.jsonl.omp-legacy", "old");
  {
    RefusedRemovals refused(".omp-legacy");
    EXPECT_EQ(remove("s1").value(), true);  // a backup that stays is no failure
  }
  EXPECT_TRUE(fs::exists(backup));

  auto const file = write("s2.jsonl", header("s2"));
  {
    RefusedRemovals refused("s2.jsonl");
    EXPECT_EQ(remove("s2").error(), kSessionDeleteFailedText);
  }
  EXPECT_TRUE(fs::exists(file));

  EXPECT_EQ(remove(std::string(257, 'x')).error(), kSessionIdInvalidText);
  EXPECT_EQ(remove(" ").error(), kSessionIdInvalidText);
  // 256 characters of three bytes each pass the length check, so the limit is on characters and
  // not bytes; false then means no match.
  EXPECT_EQ(remove(chinese(256)).value(), false);
  EXPECT_EQ(harness.call("pi_session_delete", "{}").error(),
            "invalid args `sessionId` for command `pi_session_delete`: command pi_session_delete missing required key sessionId");
}

TEST(SessionDeleteImagesTest, GeneratedImagesGoThroughImageGeneration) {
  TempDir temp;
  HeadlessApp app(HeadlessApp::Paths{.app_data_dir = temp.path(), .app_log_dir = temp.path() / "logs", .resource_dir = temp.path()});
  EXPECT_EQ(pi_session_delete(app, "t-1").value(), false);  // nothing to remove, and no image generation yet

  auto cleanup = std::make_shared<ThreadImageCleanup>();
  std::vector<std::pair<fs::path, std::string>> asked;
  Result<std::size_t> answer = std::size_t{2};
  // Records its arguments in place of real image removal. It holds asked and answer by reference,
  // and both end before app does, so it must not run after the test body. The error text throw
  // makes it raise an exception instead.
  cleanup->delete_thread_generated_images_job = [&](fs::path const& images, std::string_view thread) -> Result<std::size_t> {
    asked.emplace_back(images, thread);
    if (!answer && answer.error() == "throw") throw std::runtime_error("boom");
    return answer;
  };
  app.state().manage(cleanup);
  // No session file exists here, so true comes from the two images reported as removed.
  EXPECT_EQ(pi_session_delete(app, " t-1 ").value(), true);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::make_pair(temp.path() / "generated-images", std::string("t-1")));
  answer = fail("无法删除任务生成图片");
  EXPECT_EQ(pi_session_delete(app, "t-1").error(), "无法删除任务生成图片");
  answer = fail("throw");
  // An exception from the job does not escape the command: it becomes an error made of a fixed
  // prefix followed by boom.
  EXPECT_EQ(pi_session_delete(app, "t-1").error(), "生成图片清理异常：boom");
}

TEST(SessionPathCheckTest, RefusesACanonicalPathThatIsNotUtf8) {
  TempDir temp;
  fs::path const home = temp.path() / "omp-home";
  temp.write(fs::path("omp-home/sessions") / "\xff\xfe" / "s.jsonl", header("s1"));
  // The bytes ff and fe occur in no valid UTF-8. Going through plain, the given path is good
  // UTF-8, and the bad name shows up once the link is resolved.
  fs::create_directory_symlink(home / "sessions" / "\xff\xfe", home / "sessions" / "plain");
  EXPECT_EQ(validate_pi_session_path((home / "sessions/plain/s.jsonl").string(), home).error(), "Pi 会话文件无法解析");
  temp.write("omp-home/sessions/ok/s.jsonl", header("s2"));
  EXPECT_TRUE(validate_pi_session_path((home / "sessions/ok/s.jsonl").string(), home));
}

}  // namespace
}  // namespace orv
