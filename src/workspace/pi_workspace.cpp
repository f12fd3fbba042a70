/*
 * Keeps the folder of each task in one mutex-guarded map that all copies of a handle share through
 * shared_, which is why even the changing methods can be const. Each operation locks for its own
 * duration only, so a lookup followed by an insert is not atomic.
 */
#include "workspace/pi_workspace.h"

namespace orv {

PiWorkspaceRegistry::PiWorkspaceRegistry() : shared_(std::make_shared<Guarded<Map>>()) {}

Status PiWorkspaceRegistry::insert(std::string const& task_id, std::filesystem::path workspace) const {
  auto map = shared_->lock();
  if (!map) return fail(std::string(kPiWorkspaceUnavailableText));
  (**map).insert_or_assign(task_id, std::move(workspace));
  return ok();
}

Result<bool> PiWorkspaceRegistry::remove(std::string const& task_id) const {
  auto map = shared_->lock();
  if (!map) return fail(std::string(kPiWorkspaceUnavailableText));
  return (**map).erase(task_id) > 0;
}

Result<std::optional<std::filesystem::path>> PiWorkspaceRegistry::lookup(std::string const& task_id) const {
  auto map = shared_->lock();
  if (!map) return fail(std::string(kPiWorkspaceUnavailableText));
  auto const found = (**map).find(task_id);
  if (found == (**map).end()) return std::optional<std::filesystem::path>{};
  // Copied out under the lock, so a later insert or remove cannot invalidate the caller's path.
  return std::optional<std::filesystem::path>(found->second);
}

Result<bool> PiWorkspaceRegistry::any_registered() const {
  auto map = shared_->lock();
  if (!map) return fail(std::string(kPiWorkspaceUnavailableText));
  return !(**map).empty();
}

}  // namespace orv
