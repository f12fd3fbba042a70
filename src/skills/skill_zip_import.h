#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace orv {

// What a personal skill archive may hold.
inline constexpr std::uint64_t kMaxSkillZipBytes = 52428800;
inline constexpr std::size_t kMaxSkillZipFiles = 1000;
inline constexpr std::uint64_t kMaxSkillZipEntryBytes = 524288;
inline constexpr std::uint64_t kMaxSkillZipTotalBytes = 52428800;

// An entry name as a path below the archive root: "/" and "\" separate, "." and ".." are resolved from the
// start, and the result is joined with "/" ("a/../b" gives "b"). Nothing when the name has a NUL, a root, a
// drive prefix ("C:") or climbs above the root. A name that resolves to the root itself gives "".
std::optional<std::string> enclosed_zip_entry_name(std::string_view name);

// Unpacks the archive into `destination` (created when missing) under the limits above and answers the folder
// holding SKILL.md: the destination itself or its one top-level folder. Entries under "__MACOSX" or named
// ".DS_Store" are skipped; links, encrypted entries and methods other than stored and deflate are refused.
// On failure the destination may hold part of the archive; the caller removes it.
Result<std::filesystem::path> import_skill_zip(std::filesystem::path const& archive,
                                               std::filesystem::path const& destination);

}  // namespace orv
