#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace orv {

// The files a start-up migration could not convert, each with the size and modification time it had then.
// A later run passes over a remembered file that has not changed since, without reading it, so one lasting
// bad file neither holds every start-up in a walk of the whole tree nor repeats its warning; a file that
// changed is tried again. Kept as compact JSON beside the migration's marker.
class MigrationFailureMemory {
 public:
  // The remembered files of an earlier run: none when the file is missing, unreadable or damaged.
  static MigrationFailureMemory load(std::filesystem::path const& file);

  // Whether `path` failed in an earlier run and still has the same size and modification time. Such a file is
  // carried over into what this run saves.
  bool still_failing(std::filesystem::path const& path);
  struct Stamp {
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(Stamp const&) const = default;
  };
  // The size and modification time of a file now; nothing when it cannot be looked at.
  static std::optional<Stamp> stamp_of(std::filesystem::path const& path);
  // Remembers a file that failed in this run with the stamp it had when it was tried (taken before the
  // attempt, so a file that changed during the attempt is tried again).
  void record(std::filesystem::path const& path, std::optional<Stamp> const& tried);
  // Writes the files of this run (carried over and recorded), replacing the file as a whole.
  Status save(std::filesystem::path const& file) const;

  std::size_t size() const { return current_.size(); }

 private:
  std::map<std::string, Stamp> earlier_;
  std::map<std::string, Stamp> current_;
};

// Replaces `path` with `content`: write_file_atomic, so a temporary left by a crash is swept at start.
Status replace_file_content(std::filesystem::path const& path, std::string_view content);

}  // namespace orv
