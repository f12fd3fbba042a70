/*
 * Takes a data folder that a crashed run left untidy and checks what remains, then tries to take
 * it again while it is held. The cleanup covers the folder itself and the two subfolders used
 * here.
 */
#include "shell/data_folder.h"

#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include "host/headless_app.h"
#include "support/data_folder_lock.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// Lists a single level and includes folders, so a subfolder needs its own call.
std::set<std::string> entries(fs::path const& folder) {
  std::set<std::string> names;
  for (auto const& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// What a crash left before this process started is tidied once the folder is taken; then the folder is held.
TEST(TakeDataFolder, LocksThenTidiesWhatACrashLeft) {
  testing::TempDir temp;
  auto const folder = temp.path() / "data";
  std::string const id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // An hour back puts the leftovers before the start of this process; files just written could be
  // its own work in progress.
  auto const old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (auto const& name : {".provider-settings.json.tmp-" + id, ".models-catalog.json.orvendale-staged-" + id,
                           ".goal.json.orvendale-backup-" + id, "local-credentials/credentials." + id + ".tmp",
                           ".workspace-state-v1.json.orvendale-staged-" + id, ".workspace-state-" + id + ".tmp",
                           "generated-images/.call-1.png.orvendale-staged-" + id}) {
    // Creates the file, with its subfolder where needed, and then sets its time back.
    fs::last_write_time(temp.write(fs::path("data") / name, "left over"), old_time);
  }
  temp.write("data/local-credentials/credentials.bin", "record");
  temp.write("data/provider-settings.json", "{}");

  HeadlessApp app(HeadlessApp::Paths{.app_data_dir = folder, .app_log_dir = temp.path() / "logs", .resource_dir = {}});
  ASSERT_TRUE(take_data_folder(app, folder));
  // goal.json was never written by the test: it is the backup moved back to its missing original.
  // The temporary files are gone and the lock file has been added.
  EXPECT_EQ(entries(folder), (std::set<std::string>{"generated-images", "goal.json", "local-credentials", "orvendale.lock",
                                                    "provider-settings.json"}));
  EXPECT_TRUE(entries(folder / "generated-images").empty());
  EXPECT_EQ(entries(folder / "local-credentials"), std::set<std::string>{"credentials.bin"});

  HeadlessApp second(HeadlessApp::Paths{.app_data_dir = folder, .app_log_dir = temp.path() / "logs", .resource_dir = {}});
  // The first app is still alive and holds the folder, so a second one is refused even within the
  // same process.
  EXPECT_FALSE(take_data_folder(second, folder));
}

}  // namespace
}  // namespace orv
