#include "images/image_files.h"

#include <string_view>

#include "images/image_data_url.h"
#include "support/crypto.h"
#include "support/files.h"
#include "support/hex.h"
#include "support/text.h"

namespace orv {
namespace {

constexpr std::size_t kSlugMaxChars = 40;

bool is_slug_char(char c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::string image_name_slug(std::string_view source) {
  std::string slug;
  // Bytes of multi-byte UTF-8 characters are never ASCII, so walking bytes keeps the same characters.
  for (char const c : source) {
    if (slug.size() == kSlugMaxChars) break;
    if (is_slug_char(c)) slug.push_back(c);
  }
  if (slug.empty()) slug = "image";
  return slug;
}

std::string generated_image_file_name(std::string_view thread_id, std::string_view source) {
  std::string const slug = image_name_slug(source);
  std::string input(thread_id);
  input.push_back('\0');
  input += slug;
  auto const digest = sha256(input);
  std::string const hash = hex_lower(digest).substr(0, 16);
  return slug + "-" + hash + ".png";
}

Status save_generated_image(fs::path const& target, std::span<std::uint8_t const> bytes) {
  // The root (or an empty path) has no folder to write beside.
  if (target.empty() || !target.has_relative_path()) return fail(std::string(kImageSavePathInvalidText));
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  if (!create_directories_with_mode(parent, 0755)) return fail(std::string(kImageSaveFolderText));

  // The program's one naming of temporaries, which the start-up sweep of the images folder knows.
  auto const sibling = temporary_sibling_path(target, kStagedSiblingKind);
  if (!sibling) return fail(std::string(kImageStagedWriteText));
  fs::path const staged = sibling->parent_path().empty() ? parent / sibling->filename() : *sibling;
  std::string_view const content(reinterpret_cast<char const*>(bytes.data()), bytes.size());
  if (!file_operations().write_file(staged, content, WriteOptions{.mode = 0644, .exclusive = true})) {
    (void)file_operations().remove_file(staged);
    return fail(std::string(kImageStagedWriteText));
  }
  // rename(2) replaces the target in one step; when it fails (a folder in the way, no permission) the
  // target stays as it was and only the staged copy goes.
  if (!file_operations().rename(staged, target)) {
    (void)file_operations().remove_file(staged);
    return fail(std::string(kImageSaveFailedText));
  }
  (void)fsync_directory(parent);
  return ok();
}

Status save_image_copy(std::string_view image_data_url, std::string_view destination) {
  std::string_view const trimmed = trim_unicode_whitespace(destination);
  if (trimmed.empty()) return fail(std::string(kImageCopyNoDestinationText));
  auto image = ORV_TRY(decode_image_data_url(image_data_url));
  if (!save_generated_image(fs::path(std::string(trimmed)), image.bytes)) return fail(std::string(kImageCopyFailedText));
  return ok();
}

}  // namespace orv
