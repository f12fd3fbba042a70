#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace orv {

// A large file a built-in skill may carry beyond the size caps of the folder walk: admitted only at its
// path, in the folders named, with exactly its size and SHA-256.
struct BundledSkillAsset {
  std::string_view relative_path;  // "/" between components
  bool in_documents = false;       // orvendale-builtin-documents
  bool in_presentations = false;   // orvendale-builtin-presentations
  std::uint64_t size = 0;
  std::string_view sha256;  // lower-case hex; empty: the file is not shipped and nothing matches
};

inline constexpr std::string_view kBuiltinDocumentsFolder = "orvendale-builtin-documents";
inline constexpr std::string_view kBuiltinPresentationsFolder = "orvendale-builtin-presentations";

// The program's table (bundled_skill_assets_table.h).
std::span<BundledSkillAsset const> bundled_skill_assets();

// Whether `file` (listed with `listed_size` bytes) below `skill_folder` is a known asset of that folder.
// Cheap checks first; the content is hashed in 64 KiB pieces and refused as soon as it outgrows the listed
// size. Every problem is false.
bool verify_bundled_skill_asset(std::filesystem::path const& skill_folder, std::filesystem::path const& file,
                                std::uint64_t listed_size, std::span<BundledSkillAsset const> table);
inline bool verify_bundled_skill_asset(std::filesystem::path const& skill_folder, std::filesystem::path const& file,
                                       std::uint64_t listed_size) {
  return verify_bundled_skill_asset(skill_folder, file, listed_size, bundled_skill_assets());
}

}  // namespace orv
