#include "agent_runtime/pi_blob_preview.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent_runtime/commands.gen.h"
#include "command/command_call.h"
#include "support/base64.h"
#include "support/crypto.h"
#include "support/files.h"
#include "support/hex.h"
#include "support/text.h"
#include "support/thread_pool.h"

namespace orv {
namespace {

constexpr std::size_t kBlobDigestLength = 64;
constexpr auto kCandidateSuffixes = std::to_array<std::string_view>({"", ".png", ".jpg", ".jpeg", ".webp"});

// The digest in lower case, or nothing when the reference is not exactly the prefix and 64 hex digits.
std::optional<std::string> blob_digest(std::string_view reference) {
  if (reference.size() != kBlobReferencePrefix.size() + kBlobDigestLength || !reference.starts_with(kBlobReferencePrefix)) {
    return std::nullopt;
  }
  std::string_view const digits = reference.substr(kBlobReferencePrefix.size());
  if (!std::ranges::all_of(digits, is_hex_digit)) return std::nullopt;
  return ascii_lowercase(digits);
}

// Reads at most kMaxBlobImageBytes + 1 bytes of an opened file: one more than allowed shows that it grew.
Result<std::string> read_capped(int fd) {
  std::string content;
  std::array<char, 64 * 1024> buffer{};
  while (content.size() <= kMaxBlobImageBytes) {
    std::size_t const wanted = std::min<std::size_t>(buffer.size(), kMaxBlobImageBytes + 1 - content.size());
    ssize_t const count = ::read(fd, buffer.data(), wanted);
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(std::string(kBlobUnreadableText));
    }
    if (count == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(count));
  }
  return content;
}

}  // namespace

std::filesystem::path pi_blob_folder(std::filesystem::path const& app_data_dir) {
  return app_data_dir / kAgentHomeFolderName / kBlobFolderName;
}

std::optional<std::string_view> sniff_blob_image_type(std::string_view content) {
  if (content.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (content.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (content.size() >= 12 && content.starts_with("RIFF") && content.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

Result<std::string> read_pi_blob_image(std::filesystem::path const& blob_folder, std::string_view reference) {
  auto const digest = blob_digest(trim_unicode_whitespace(reference));
  if (!digest) return fail(std::string(kBlobReferenceInvalidText));

  auto const folder = canonical_path(blob_folder);
  if (!folder) return fail(std::string(kBlobFolderUnavailableText));

  // The first name that exists decides, whatever kind of entry it is.
  std::optional<std::filesystem::path> chosen;
  for (std::string_view const suffix : kCandidateSuffixes) {
    auto candidate = *folder / (*digest + std::string(suffix));
    struct stat entry {};
    if (::lstat(candidate.c_str(), &entry) == 0) {
      chosen = std::move(candidate);
      break;
    }
  }
  if (!chosen) return fail(std::string(kBlobMissingText));

  struct stat entry {};
  if (::lstat(chosen->c_str(), &entry) != 0) return fail(std::string(kBlobMissingText));
  if (S_ISDIR(entry.st_mode) || S_ISLNK(entry.st_mode)) return fail(std::string(kBlobEntryUnusableText));

  auto const file = canonical_path(*chosen);
  if (!file) return fail(std::string(kBlobEntryUnusableText));
  if (!path_inside(*file, *folder)) return fail(std::string(kBlobOutsideFolderText));

  // O_NOFOLLOW: an entry swapped for a link since the checks above is not followed. O_NONBLOCK: a FIFO put
  // in its place cannot hold the job open; it is refused below as no regular file.
  UniqueFd fd(::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return fail(std::string(kBlobUnreadableText));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return fail(std::string(kBlobUnreadableText));
  if (!S_ISREG(opened.st_mode)) return fail(std::string(kBlobEntryUnusableText));
  if (opened.st_size <= 0 || static_cast<std::uint64_t>(opened.st_size) > kMaxBlobImageBytes) {
    return fail(std::string(kBlobSizeInvalidText));
  }

  auto content = read_capped(fd.get());
  if (!content) return content;
  if (content->empty() || content->size() > kMaxBlobImageBytes) return fail(std::string(kBlobSizeInvalidText));

  if (hex_lower(sha256(*content)) != *digest) return fail(std::string(kBlobDigestMismatchText));

  auto const type = sniff_blob_image_type(*content);
  if (!type) return fail(std::string(kBlobFormatUnsupportedText));
  std::string url = "data:";
  url += *type;
  url += ";base64,";
  url += base64_encode(*content);
  return url;
}

Result<std::string> load_pi_blob_image(std::filesystem::path const& app_data_dir, std::string_view reference) {
  // The job's own failures travel inside its value; a failure of the outer result means it never completed.
  auto job = run_blocking<Result<std::string>>(
      [folder = pi_blob_folder(app_data_dir), reference = std::string(reference)]() -> Result<Result<std::string>> {
        return read_pi_blob_image(folder, reference);
      });
  if (!job) return fail(std::string(kBlobJobFailedText));
  return std::move(*job);
}

Result<OrderedJson> load_pi_blob_image_command(CommandCall& call, LoadPiBlobImageArgs& args) {
  return Json(ORV_TRY(load_pi_blob_image(call.app().app_data_dir(), args.reference)));
}

}  // namespace orv
