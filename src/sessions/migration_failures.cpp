/*
 * Carries the list of files a migration failed on from one run to the next, as a JSON object with
 * a "files" array. load fills earlier_, still_failing copies an unchanged match from there into
 * current_, record adds new failures to current_, and save writes current_ alone. An entry that a
 * run neither confirms nor records therefore drops out, so still_failing must be asked about the
 * files before save.
 */
#include "sessions/migration_failures.h"

#include <sys/stat.h>

#include "support/crypto.h"
#include "support/files.h"
#include "support/json.h"
#include "support/text.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

// A few thousand remembered files at most in practice; anything larger is not ours.
constexpr std::uint64_t kMaxFailureFileBytes = 16 * 1024 * 1024;

}  // namespace

std::optional<MigrationFailureMemory::Stamp> MigrationFailureMemory::stamp_of(fs::path const& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  // Seconds and nanoseconds are joined into one count: 2 s and 5 ns give 2000000005.
  return Stamp{static_cast<std::uint64_t>(status.st_size),
               static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

MigrationFailureMemory MigrationFailureMemory::load(fs::path const& file) {
  MigrationFailureMemory memory;
  auto const text = read_file_capped(file, kMaxFailureFileBytes);
  if (!text) return memory;
  auto const parsed = parse_json(*text);
  if (!parsed || !parsed->is_object() || !parsed->contains("files") || !(*parsed)["files"].is_array()) return memory;
  for (auto const& entry : (*parsed)["files"]) {
    if (!entry.is_object()) continue;
    auto const path = entry.find("path");
    auto const size = entry.find("size");
    auto const modified = entry.find("modifiedNs");
    // A malformed entry is skipped alone and the rest still load. A negative size is refused here,
    // while a time before 1970 may be negative.
    if (path == entry.end() || !path->is_string() || size == entry.end() || !size->is_number_unsigned() ||
        modified == entry.end() || !modified->is_number_integer()) {
      continue;
    }
    memory.earlier_[path->get<std::string>()] = Stamp{size->get<std::uint64_t>(), modified->get<std::int64_t>()};
  }
  return memory;
}

bool MigrationFailureMemory::still_failing(fs::path const& path) {
  auto const found = earlier_.find(path.native());
  if (found == earlier_.end()) return false;
  auto const now = stamp_of(path);
  // A file that can't be examined now counts as changed: it is not carried over, and the caller
  // tries it again.
  if (!now || *now != found->second) return false;
  current_[found->first] = found->second;
  return true;
}

void MigrationFailureMemory::record(fs::path const& path, std::optional<Stamp> const& tried) {
  // Paths are kept as JSON text: a path that is not UTF-8 is simply tried again next time.
  if (!tried || !is_valid_utf8(path.native())) return;
  current_[path.native()] = *tried;
}

Status MigrationFailureMemory::save(fs::path const& file) const {
  Json files = Json::array();
  for (auto const& [path, stamp] : current_) {
    files.push_back({{"path", path}, {"size", stamp.size}, {"modifiedNs", stamp.modified_ns}});
  }
  return replace_file_content(file, to_compact_json(Json{{"files", std::move(files)}}));
}

Status replace_file_content(fs::path const& path, std::string_view content) { return write_file_atomic(path, content); }

}  // namespace orv
