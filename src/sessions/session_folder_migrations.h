#pragma once

#include <chrono>
#include <filesystem>

namespace orv {

// The sessions folders that a start-up migration is rewriting right now. A listing of such a folder would
// show a part of the old sessions and a part of the new ones as if it were the whole, so it waits for the
// migration (bounded) instead. Process-wide: the migrations and the listing meet through the folder's path.
class SessionFolderMigration {
 public:
  // Marks `sessions_dir` as being migrated until the returned mark is dropped; marks of one folder nest.
  explicit SessionFolderMigration(std::filesystem::path sessions_dir);
  ~SessionFolderMigration();
  SessionFolderMigration(SessionFolderMigration const&) = delete;
  SessionFolderMigration& operator=(SessionFolderMigration const&) = delete;

  // Waits until no migration of `sessions_dir` runs or `deadline` (monotonic) passes; true when none runs.
  static bool wait_until_idle(std::filesystem::path const& sessions_dir, std::chrono::steady_clock::time_point deadline);

 private:
  std::filesystem::path folder_;
};

}  // namespace orv
