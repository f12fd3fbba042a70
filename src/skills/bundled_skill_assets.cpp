/*
 * Decides whether a large file in a skill folder is one the program knows. The folder's name
 * selects which rows of the table apply, the file's path below the folder selects the row, and
 * size and SHA-256 must then agree. The file is opened only after the name, path and size checks
 * have passed.
 */
#include "skills/bundled_skill_assets.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "skills/bundled_skill_assets_table.h"
#include "support/crypto.h"
#include "support/files.h"
#include "support/hex.h"
#include "support/text.h"

namespace orv {

namespace fs = std::filesystem;

std::span<BundledSkillAsset const> bundled_skill_assets() { return kProgramBundledSkillAssets; }

namespace {

// The path of `file` below `folder` with "/" separators, or nothing when it does not lie strictly below.
std::optional<std::string> relative_text(fs::path const& folder, fs::path const& file) {
  // Compares whole components, not characters: below /k/docs, /k/docs/fonts/a.otf gives
  // "fonts/a.otf", while /k/docs2/a.otf gives nothing. The file system is not consulted.
  auto folder_it = folder.begin();
  auto file_it = file.begin();
  for (; folder_it != folder.end(); ++folder_it, ++file_it) {
    if (folder_it->empty()) continue;  // a trailing separator
    if (file_it == file.end() || *folder_it != *file_it) return std::nullopt;
  }
  fs::path rest;
  for (; file_it != file.end(); ++file_it) rest /= *file_it;
  // Nothing is left when both paths are the same, and the folder itself is not a file below it.
  if (rest.empty()) return std::nullopt;
  auto text = utf8_lossy(rest.string());
  std::ranges::replace(text, '\\', '/');
  return text;
}

}  // namespace

bool verify_bundled_skill_asset(fs::path const& skill_folder, fs::path const& file, std::uint64_t listed_size,
                                std::span<BundledSkillAsset const> table) {
  auto const folder_name = skill_folder.filename().string();
  bool const documents = folder_name == kBuiltinDocumentsFolder;
  bool const presentations = folder_name == kBuiltinPresentationsFolder;
  if (!documents && !presentations) return false;
  auto const relative = relative_text(skill_folder, file);
  if (!relative) return false;
  // A row must also be enabled for this folder: the Medium font is listed for presentations only,
  // so the same path in the documents folder finds no row.
  auto const row = std::ranges::find_if(table, [&](BundledSkillAsset const& asset) {
    return asset.relative_path == *relative && ((documents && asset.in_documents) ||
                                                (presentations && asset.in_presentations));
  });
  if (row == table.end() || row->sha256.size() != 64) return false;
  if (row->size != listed_size) return false;

  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  Sha256 hash;
  std::array<std::uint8_t, 65536> buffer{};
  std::uint64_t count = 0;
  for (;;) {
    auto const got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    count += static_cast<std::uint64_t>(got);
    // The file may have grown since it was listed; stopping here bounds the reading.
    if (count > listed_size) return false;
    hash.update(std::span<std::uint8_t const>(buffer.data(), static_cast<std::size_t>(got)));
  }
  // Catches a file that has become shorter since it was listed.
  if (count != listed_size) return false;
  auto const digest = hash.finish();
  // hex_lower writes lower-case digits, so a table digest in upper case would not match.
  return hex_lower(digest) == row->sha256;
}

}  // namespace orv
