/*
 * Covers the runtime log and the workspace registry. Log tests write records into a temporary
 * folder and read the file back, checking the line format, the size limit and the rights of the
 * private fallback folder. The registry test follows one task id from insert to removal, then
 * poisons the shared state.
 */
#include "agent_runtime/pi_runtime_log.h"

#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "support/files.h"
#include "tests/support/temp_dir.h"
#include "workspace/pi_workspace.h"

namespace orv {
namespace {

using orv::testing::TempDir;

TEST(RuntimeLogTest, OneCompactLinePerRecordWithEscapes) {
  TempDir temp;
  write_pi_runtime_log_line(temp.path(), "core_command_sent", "任务 1", "say \"hi\"\nnow");
  write_pi_runtime_log_line(temp.path(), "core_shutdown_reap", "", "count=3");
  auto const text = read_file_text(temp.path() / "pi-runtime.log").value();
  // The members come in alphabetical order, and the quotes and line feed in the detail are
  // escaped, so a record stays on one line. The time differs from run to run and is matched only
  // as digits. The line breaks inside the raw string belong to the pattern.
  std::regex const form(
      R"(\{"detail":"say \\"hi\\"\\nnow","event":"core_command_sent","taskId":"任务 1","timestamp":"SystemTime \{ intervals: \d+ \}"\}
\{"detail":"count=3","event":"core_shutdown_reap","taskId":"","timestamp":"SystemTime \{ intervals: \d+ \}"\}
)");
  EXPECT_TRUE(std::regex_match(text, form)) << text;
}

TEST(RuntimeLogTest, AFileOverTheLimitIsEmptiedFirst) {
  TempDir temp;
  auto const path = temp.path() / "pi-runtime.log";
  // A file of exactly the limit is still appended to, and one byte more empties it before the
  // write. The size is judged before the new record is added, so the file can end up larger than
  // the limit.
  for (auto const size : {kPiRuntimeLogMaxBytes, kPiRuntimeLogMaxBytes + 1}) {
    ASSERT_TRUE(write_file(path, std::string(size, 'x')));
    write_pi_runtime_log_line(temp.path(), "e", "t", "d");
    auto const text = read_file_text(path).value();
    if (size == kPiRuntimeLogMaxBytes) {
      EXPECT_GT(text.size(), size);
      EXPECT_EQ(text.substr(0, size), std::string(size, 'x'));
    } else {
      EXPECT_TRUE(text.starts_with(R"({"detail":"d","event":"e","taskId":"t",)")) << text.substr(0, 40);
    }
  }
}

TEST(RuntimeLogTest, TheTemporaryFallbackIsAPrivateFolderOfThisUser) {
  TempDir temp;
  uid_t const uid = ::geteuid();
  auto const root = temp.path() / fmt::format("Orvendale-{}", uid);
  auto const folder = pi_private_log_dir(temp.path(), uid);
  ASSERT_EQ(folder, root / "logs");
  struct stat status{};
  ASSERT_EQ(::stat(root.c_str(), &status), 0);
  // Both levels have to be closed to others, the folder for the user and the "logs" folder in it.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(folder.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);  // opened up by someone: narrowed again
  EXPECT_EQ(pi_private_log_dir(temp.path(), uid), folder);
  ASSERT_EQ(::stat(root.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  // A link planted in place of the folder, or a folder of another user, is refused.
  TempDir other;
  auto const planted = other.path() / fmt::format("Orvendale-{}", uid);
  // The link leads to a folder this user owns, so the refusal is about the link and not the owner.
  std::filesystem::create_directory_symlink(temp.path(), planted);
  EXPECT_TRUE(pi_private_log_dir(other.path(), uid).empty());
  // What this process creates belongs to `uid`, so a folder for `uid + 1` has the wrong owner and
  // the answer is an empty path.
  EXPECT_TRUE(pi_private_log_dir(temp.path(), uid + 1).empty());
}

TEST(WorkspaceRegistryTest, InsertReplaceRemoveAndPoison) {
  PiWorkspaceRegistry workspaces;
  EXPECT_FALSE(workspaces.any_registered().value());
  ASSERT_TRUE(workspaces.insert("T", "/a"));
  // A second insert under the same id succeeds and replaces the path.
  ASSERT_TRUE(workspaces.insert("T", "/b"));
  EXPECT_EQ(workspaces.lookup("T").value(), std::filesystem::path("/b"));
  // Ids are compared exactly; the trailing space makes another id, and its lookup succeeds without
  // a value.
  EXPECT_FALSE(workspaces.lookup("T ").value().has_value());
  EXPECT_TRUE(workspaces.any_registered().value());
  EXPECT_TRUE(workspaces.remove("T").value());
  // Removing an absent id is no error: the answer tells whether there was an entry.
  EXPECT_FALSE(workspaces.remove("T").value());

  PiWorkspaceRegistry copy = workspaces;  // one registry behind both handles
  copy.poison_for_testing();
  EXPECT_EQ(workspaces.lookup("T").error(), "Pi 工作区状态不可用");
  EXPECT_EQ(workspaces.insert("T", "/c").error(), "Pi 工作区状态不可用");
}

}  // namespace
}  // namespace orv
