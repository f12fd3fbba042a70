/*
 * Counts the running migrations of each sessions folder so that a listing can wait for them.
 * Constructing and destroying a mark raises and lowers the count under one mutex, and
 * wait_until_idle sleeps until the folder's entry is gone.
 */
#include "sessions/session_folder_migrations.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace orv {

namespace fs = std::filesystem;

namespace {

struct Migrations {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<fs::path, std::size_t> running;  // folder (lexically normal) -> marks held
};

Migrations& migrations() {
  static Migrations* const shared = new Migrations();  // never destroyed: marks may end during exit
  return *shared;
}

}  // namespace

SessionFolderMigration::SessionFolderMigration(fs::path sessions_dir) : folder_(sessions_dir.lexically_normal()) {
  auto& shared = migrations();
  std::lock_guard lock(shared.mutex);
  ++shared.running[folder_];
}

SessionFolderMigration::~SessionFolderMigration() {
  auto& shared = migrations();
  {
    std::lock_guard lock(shared.mutex);
    auto found = shared.running.find(folder_);
    // The entry must go at zero, because waiters test for its presence, not its count.
    if (found != shared.running.end() && --found->second == 0) shared.running.erase(found);
  }
  // Waiters for different folders share this condition variable, so all are woken to check their
  // own.
  shared.changed.notify_all();
}

bool SessionFolderMigration::wait_until_idle(fs::path const& sessions_dir, std::chrono::steady_clock::time_point deadline) {
  auto& shared = migrations();
  auto const folder = sessions_dir.lexically_normal();
  std::unique_lock lock(shared.mutex);
  return shared.changed.wait_until(lock, deadline, [&] { return !shared.running.contains(folder); });
}

}  // namespace orv
