#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace orv {

// The skill package: one gzip member (level 6, no name, MTIME 0, OS 255) of a GNU tar stream holding every
// file of one skill folder in entry-name order, identified by the SHA-256 of the compressed bytes. Packing an
// unchanged folder twice gives the same bytes.
inline constexpr std::size_t kMaxSkillPackageFiles = 1000;
inline constexpr std::uint64_t kMaxSkillPackageSourceBytes = 52428800;
inline constexpr std::uint64_t kMaxSkillPackageArchiveBytes = 52428800;
// What a downloaded package may unpack.
inline constexpr std::uint64_t kMaxPublicSkillFileBytes = 524288;
inline constexpr std::uint64_t kMaxPublicSkillFiles = 20000;
inline constexpr std::uint64_t kMaxPublicSkillBytes = 262144000;

struct PreparedSkillPackage {
  std::vector<std::uint8_t> archive;
  std::string name;
  std::string sha256;
  std::uint64_t file_count = 0;
  std::uint64_t source_bytes = 0;
  std::uint64_t archive_bytes = 0;
};

// The reply of the preflight: the package's figures without its bytes.
struct SkillPackagePreflight {
  std::string name;
  std::uint64_t file_count = 0;
  std::uint64_t source_bytes = 0;
  std::uint64_t archive_bytes = 0;
  std::string sha256;
};
SkillPackagePreflight skill_package_preflight(PreparedSkillPackage const& package);
// Keys in the order name, fileCount, sourceBytes, archiveBytes, sha256.
OrderedJson to_ordered_json(SkillPackagePreflight const& preflight);

// Locates the skill folder (a folder, or the SKILL.md file standing for its folder; never a link or any other
// file), checks it and packs it.
Result<PreparedSkillPackage> prepare_skill_package(std::string_view source_path);

// Appends every file below `folder` as a path relative to `root` ("/" between components), children in
// entry-name order, depth first; adds the listed sizes to `total_bytes`. Links are refused. The program's
// marker files directly in `root` (is_skill_marker_file) are left out.
Status collect_skill_package_files(std::filesystem::path const& root, std::filesystem::path const& folder,
                                   std::vector<std::string>& files, std::uint64_t& total_bytes);

// Packs the listed files of `root`. Each file is opened below the root without following any link and packed
// only when it is a regular file, with the size and content read from that descriptor.
Result<std::vector<std::uint8_t>> write_skill_package(std::filesystem::path const& root,
                                                      std::vector<std::string> const& files);

// Unpacks a downloaded package into `destination` (an existing folder) under the reader's rules, then checks
// the unpacked skill and its name against `expected_name`. Files are created 0644 (0744 when the entry's
// owner may execute it) and folders 0755 through descriptors below the destination; the archive's other mode
// bits, owners and links are never applied.
Status extract_public_skill_package(std::filesystem::path const& package, std::filesystem::path const& destination,
                                    std::string_view expected_name);

}  // namespace orv
