#include "agent_runtime/pi_runtime_log.h"

#include <regex>

#include <gtest/gtest.h>

#include "agent_runtime/pi_workspace.h"
#include "support/files.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

using orv::testing::TempDir;

TEST(RuntimeLogTest, OneCompactLinePerRecordWithEscapes) {
  TempDir temp;
  write_pi_runtime_log_line(temp.path(), "core_command_sent", "任务 1", "say \"hi\"\nnow");
  write_pi_runtime_log_line(temp.path(), "core_shutdown_reap", "", "count=3");
  auto const text = read_file_text(temp.path() / "pi-runtime.log").value();
  std::regex const form(
      R"(\{"detail":"say \\"hi\\"\\nnow","event":"core_command_sent","taskId":"任务 1","timestamp":"SystemTime \{ intervals: \d+ \}"\}
\{"detail":"count=3","event":"core_shutdown_reap","taskId":"","timestamp":"SystemTime \{ intervals: \d+ \}"\}
)");
  EXPECT_TRUE(std::regex_match(text, form)) << text;
}

TEST(RuntimeLogTest, AFileOverTheLimitIsEmptiedFirst) {
  TempDir temp;
  auto const path = temp.path() / "pi-runtime.log";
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

TEST(WorkspaceRegistryTest, InsertReplaceRemoveAndPoison) {
  PiWorkspaceRegistry workspaces;
  EXPECT_FALSE(workspaces.any_registered().value());
  ASSERT_TRUE(workspaces.insert("T", "/a"));
  ASSERT_TRUE(workspaces.insert("T", "/b"));
  EXPECT_EQ(workspaces.lookup("T").value(), std::filesystem::path("/b"));
  EXPECT_FALSE(workspaces.lookup("T ").value().has_value());
  EXPECT_TRUE(workspaces.any_registered().value());
  EXPECT_TRUE(workspaces.remove("T").value());
  EXPECT_FALSE(workspaces.remove("T").value());

  PiWorkspaceRegistry copy = workspaces;  // one registry behind both handles
  copy.poison_for_testing();
  EXPECT_EQ(workspaces.lookup("T").error(), "Pi 工作区状态不可用");
  EXPECT_EQ(workspaces.insert("T", "/c").error(), "Pi 工作区状态不可用");
}

}  // namespace
}  // namespace orv
