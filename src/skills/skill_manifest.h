#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "skills/bundled_skill_assets.h"
#include "skills/skill_records.h"
#include "support/result.h"

namespace orv {

// Limits of a skill folder and its manifest.
inline constexpr std::uint64_t kMaxSkillManifestBytes = 262144;
inline constexpr std::uint64_t kMaxSkillFileBytes = 524288;
inline constexpr std::size_t kMaxSkillEntries = 1000;
inline constexpr int kMaxSkillDepth = 20;
inline constexpr std::size_t kMaxSkillDescriptionChars = 2048;
inline constexpr std::size_t kMaxSkillNameChars = 64;

// The files the program itself writes into an installed skill folder (the capability type of a personal
// skill, the package digest of a marketplace skill). They are not the skill's content: the entry limits do
// not count them where they belong, directly in the skill folder.
constexpr bool is_skill_marker_file(std::string_view name) {
  return name == ".orvendale-capability-type" || name == ".orvendale-market-sha256";
}

// The mode of a skill file the program writes, whatever its source: 0644 with the owner's execute bit of
// `source_mode` kept, so a script the skill tells the agent to run stays runnable. Never set-id, sticky or
// writable by anyone but the owner.
constexpr std::uint32_t skill_file_mode(std::uint32_t source_mode) { return 0644u | (source_mode & 0100u); }

struct SkillFrontMatter {
  std::string name;
  std::string description;
};

// The value of `key` on one trimmed front-matter line ("name: x"), quotes stripped; nothing when the line
// does not declare the key.
std::optional<std::string> read_front_matter_value(std::string_view trimmed_line, std::string_view key);
// The lenient parse of a manifest file (listing, toggling, name comparisons).
Result<SkillFrontMatter> parse_skill_front_matter(std::filesystem::path const& manifest);
// The same on text already read.
Result<SkillFrontMatter> parse_skill_front_matter_text(std::string_view text);
// The 2048-character limit summed over every description line, block-scalar continuations included.
Status check_skill_description_length(std::string_view text);
// 1 to 64 of [a-z0-9-], not starting or ending with "-".
bool is_valid_skill_name(std::string_view name);

// The strict check before a folder is installed, packed, unpacked or removed; answers the skill's name.
Result<std::string> validate_skill_folder(std::filesystem::path const& folder);
Result<std::string> validate_skill_manifest_text(std::string_view text);

// The folder safety check (no links, at most 1000 entries and 20 levels, file caps) and the manifest's
// readability and description length. `allow_bundled_assets` lets known built-in assets past the caps.
Status read_skill_manifest_text(std::filesystem::path const& folder, bool allow_bundled_assets,
                                std::span<BundledSkillAsset const> assets = bundled_skill_assets());
Status walk_skill_tree(std::filesystem::path const& root, std::filesystem::path const& folder, std::size_t& entries,
                       bool allow_bundled_assets, int depth,
                       std::span<BundledSkillAsset const> assets = bundled_skill_assets());
// `path` relative to `root` with "/" separators; the full path when it does not lie below the root.
std::string skill_display_path(std::filesystem::path const& root, std::filesystem::path const& path);

// One row of the skill list or one load failure; the large-asset allowance goes with the scope "system".
std::expected<InstalledSkill, SkillLoadError> load_skill_summary(std::filesystem::path const& folder,
                                                                 std::set<std::string> const& disabled,
                                                                 SkillScope scope);
bool skill_folder_has_name(std::filesystem::path const& folder, std::string_view name);

}  // namespace orv
