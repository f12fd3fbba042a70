/*
 * Lets a test steer renames, removals, copies and exchanges through replaceable hooks. An unset
 * hook, or one that answers nullopt, passes the call on to the real operation; any other answer is
 * returned and the real operation is not run. Construction registers the object with
 * set_file_operations_for_testing and destruction clears the registration, so one instance should
 * be alive at a time.
 */
#pragma once
// A file-operations seam for the skill tests: each hook may answer a failure instead of the real operation.

#include <filesystem>
#include <functional>
#include <optional>

#include "support/files.h"

namespace orv::testing {

class HookedFileOperations : public FileOperations {
 public:
  using RenameHook = std::function<std::optional<Status>(std::filesystem::path const&, std::filesystem::path const&)>;
  using PathHook = std::function<std::optional<Status>(std::filesystem::path const&)>;

  HookedFileOperations() { set_file_operations_for_testing(this); }
  ~HookedFileOperations() override { set_file_operations_for_testing(nullptr); }
  // The registration holds this object's address, and destroying a copy would clear it while the
  // original is still in use.
  HookedFileOperations(HookedFileOperations const&) = delete;
  HookedFileOperations& operator=(HookedFileOperations const&) = delete;

  Status rename(std::filesystem::path const& from, std::filesystem::path const& to) override {
    if (on_rename) {
      if (auto answer = on_rename(from, to)) return *answer;
    }
    return FileOperations::rename(from, to);
  }
  Status remove_file(std::filesystem::path const& path) override {
    if (on_remove) {
      if (auto answer = on_remove(path)) return *answer;
    }
    return FileOperations::remove_file(path);
  }
  Status copy_file(std::filesystem::path const& from, std::filesystem::path const& to) override {
    if (on_copy) {
      if (auto answer = on_copy(from, to)) return *answer;
    }
    return FileOperations::copy_file(from, to);
  }

  Result<bool> exchange(std::filesystem::path const& first, std::filesystem::path const& second) override {
    if (on_exchange) {
      if (auto answer = on_exchange(first, second)) return *answer;
    }
    return FileOperations::exchange(first, second);
  }

  RenameHook on_rename;
  // Has three outcomes besides nullopt: true, false or an error.
  std::function<std::optional<Result<bool>>(std::filesystem::path const&, std::filesystem::path const&)> on_exchange;
  PathHook on_remove;
  RenameHook on_copy;
};

}  // namespace orv::testing
