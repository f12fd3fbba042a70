/*
 * Lists, previews and deletes the PNG files that threads have generated, with no index beside
 * them: a file belongs to a thread when the hash in its name can be recomputed from the thread id.
 * Listing and deletion share one folder walk and that name check. The preview instead takes a path
 * from its caller and checks where it leads and what it holds, not which thread owns it. The
 * app-level functions find the folder under the application data and hand the file work to a
 * blocking job.
 */
#include "images/generated_images.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>

#include "host/app_handle.h"
#include "images/commands.gen.h"
#include "images/image_data_url.h"
#include "images/image_files.h"
#include "sessions/session_commands.h"
#include "command/command_call.h"
#include "support/base64.h"
#include "support/crypto.h"
#include "support/files.h"
#include "support/hex.h"
#include "support/text.h"
#include "support/thread_pool.h"

namespace orv {
namespace {

constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";
constexpr std::size_t kHashDigits = 16;

// The zero byte keeps the two parts apart: without it, thread "ab" with source "c" and thread "a"
// with source "bc" would hash the same. Changing this input or the digit count would cut existing
// files off from their threads.
std::string hash16(std::string_view thread_id, std::string_view source) {
  std::string input(thread_id);
  input.push_back('\0');
  input += source;
  return hex_lower(sha256(input)).substr(0, kHashDigits);
}

// Calls `visit` with the name of each readable entry, at most `cap` of them; false when the folder cannot be
// opened.
bool walk_folder(fs::path const& folder, std::size_t cap, std::function<bool(std::string_view)> const& visit) {
  // Entries of other threads count towards `cap` too. In a folder of 1500 files with a cap of
  // 1000, 500 stay unexamined, and readdir promises no order that says which. The name passed to
  // `visit` lives in the directory stream's buffer, so a visitor must copy what it keeps.
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  std::size_t seen = 0;
  while (seen < cap) {
    errno = 0;
    dirent const* entry = ::readdir(dir);
    if (entry == nullptr) break;  // the end, or an unreadable rest
    std::string_view const name(entry->d_name);
    if (name == "." || name == "..") continue;
    ++seen;
    if (!visit(name)) break;
  }
  ::closedir(dir);
  return true;
}

bool starts_with_png_signature(std::string_view bytes) {
  std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(bytes.size(), 8)));
  return has_image_signature(ImageKind::Png, head);
}

// A regular file (never through a link) of 1 byte to 30 MiB beginning with the PNG signature.
bool is_listable_generated_png(fs::path const& path, struct stat const& status) {
  if (!S_ISREG(status.st_mode) || status.st_size < 1 || static_cast<std::uint64_t>(status.st_size) > kImageMaxBytes) return false;
  // The entry may have been replaced since the caller's lstat: O_NOFOLLOW refuses a link in its
  // place, and O_NONBLOCK keeps the open from waiting on a FIFO.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return false;
  std::array<char, 8> head{};
  std::size_t got = 0;
  // A read may deliver fewer bytes than asked for or be interrupted, so it is repeated until all 8
  // are there. The end of the file or an error leaves `got` short, and the file is not listed.
  while (got < head.size()) {
    ssize_t const n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == head.size() && starts_with_png_signature({head.data(), head.size()});
}

template <typename T>
Result<T> blocking(std::function<Result<T>()> job) {
  // Joins the two layers of result, the pool's and the job's own, so the caller sees one error
  // whichever of them failed.
  auto outcome = run_blocking<Result<T>>([job = std::move(job)]() -> Result<Result<T>> { return job(); });
  if (!outcome) return fail(std::move(outcome.error()));
  return std::move(*outcome);
}

}  // namespace

std::optional<fs::path> generated_images_dir(AppHandle const& app) {
  auto const data = app.app_data_dir();
  if (data.empty()) return std::nullopt;
  fs::path const joined = data / kGeneratedImagesFolderName;
  auto canonical = canonical_path(joined);
  return canonical ? *canonical : joined;
}

Result<fs::path> generated_image_preview_dir(AppHandle const& app) {
  auto const data = app.app_data_dir();
  if (data.empty()) return fail(std::string(kImagePreviewDirUnavailableText));
  return data / kGeneratedImagesFolderName;
}

bool generated_image_belongs_to_thread(fs::path const& folder, fs::path const& entry, std::string_view thread_id) {
  if (!entry.has_filename()) return false;
  std::string const name = entry.filename().string();
  if (!is_valid_utf8(name) || !name.ends_with(".png")) return false;
  std::string_view const stem = std::string_view(name).substr(0, name.size() - 4);
  // The last dash is taken because the prefix may contain dashes itself. In
  // "my-cat-0123456789abcdef.png" the stem has 23 characters and the last dash is at 6, which
  // leaves 23 - 6 - 1 = 16 digits.
  auto const dash = stem.rfind('-');
  if (dash == std::string_view::npos || stem.size() - dash - 1 != kHashDigits) return false;
  // The shape of the name proves nothing about the owner; it only spares the hashing below for
  // names that cannot match.
  if (!std::ranges::all_of(stem.substr(dash + 1), is_hex_digit)) return false;
  std::string_view const prefix = stem.substr(0, dash);
  if (name == generated_image_file_name(thread_id, prefix)) return true;

  // The hash covers the raw source, while the name shows only a prefix, so possible sources are
  // tried in turn: "host12" is tested as "host12" and as "host:12".
  std::vector<std::string> candidates{std::string(prefix)};
  if (prefix.starts_with("host")) candidates.push_back("host:" + std::string(prefix.substr(4)));
  for (auto const& candidate : candidates) {
    // Whole paths are compared here, so `entry` must be spelled as `folder` / name, the way both
    // walks build it.
    auto const expected = folder / (image_name_slug(candidate) + "-" + hash16(thread_id, candidate) + ".png");
    if (expected == entry) return true;
  }
  return false;
}

std::vector<std::string> list_generated_images_job(fs::path const& folder, std::string_view thread_id,
                                                   std::size_t entry_cap) {
  struct Taken {
    std::int64_t seconds;
    long nanoseconds;
    std::string path;
  };
  std::vector<Taken> taken;
  walk_folder(folder, entry_cap, [&](std::string_view name) {
    fs::path const path = folder / std::string(name);
    if (!generated_image_belongs_to_thread(folder, path, thread_id)) return true;
    // lstat: a link to some PNG elsewhere is never listed.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !is_listable_generated_png(path, status)) return true;
    // The file name has already passed the UTF-8 check, so only the folder part can be altered by
    // this conversion.
    taken.push_back({status.st_mtim.tv_sec, status.st_mtim.tv_nsec, utf8_lossy(path.string())});
    return true;
  });
  // Files with the same modification time keep the order in which the walk met them.
  std::ranges::stable_sort(taken, [](Taken const& a, Taken const& b) {
    return std::tie(a.seconds, a.nanoseconds) < std::tie(b.seconds, b.nanoseconds);
  });
  // The oldest surplus is dropped from the front: of 70 matches the first 20 are skipped and 50
  // are returned.
  std::size_t const skip = taken.size() > kGeneratedImageListingMax ? taken.size() - kGeneratedImageListingMax : 0;
  std::vector<std::string> paths;
  for (std::size_t i = skip; i < taken.size(); ++i) paths.push_back(std::move(taken[i].path));
  return paths;
}

Result<std::string> load_generated_image_preview(fs::path const& folder, fs::path const& path) {
  auto const canonical_folder = canonical_path(folder);
  if (!canonical_folder) return fail(std::string(kImagePreviewMissingText));
  struct stat status {};
  // lstat looks at the entry itself, so a link is recognised as one and refused below instead of
  // being followed.
  if (path.empty() || ::lstat(path.c_str(), &status) != 0) return fail(std::string(kImagePreviewMissingText));
  if (S_ISDIR(status.st_mode) || S_ISLNK(status.st_mode)) return fail(std::string(kImagePreviewUnavailableText));
  if (status.st_size < 1 || static_cast<std::uint64_t>(status.st_size) > kImageMaxBytes) {
    return fail(std::string(kImagePreviewDamagedText));
  }
  auto const canonical = canonical_path(path);
  if (!canonical) return fail(std::string(kImagePreviewUnavailableText));
  // Both sides are resolved first, so ".." or a linked parent folder cannot make an outside file
  // look as if it lay inside. The extension is checked on the resolved name as well.
  if (!path_inside(*canonical, *canonical_folder) || canonical->extension() != ".png") {
    return fail(std::string(kImagePreviewUnavailableText));
  }
  // The size is limited again while reading, since the file may have grown after the lstat; that
  // case is reported as damaged, like an oversized file above.
  auto content = read_file_capped(*canonical, kImageMaxBytes);
  if (!content) {
    return fail(std::string(content.error() == kFileTooLargeText ? kImagePreviewDamagedText : kImagePreviewReadText));
  }
  if (content->empty() || !starts_with_png_signature(*content)) return fail(std::string(kImagePreviewDamagedText));
  return std::string(kPngDataUrlPrefix) + base64_encode(*content);
}

Result<std::size_t> delete_thread_generated_images_job(fs::path const& folder, std::string_view thread_id,
                                                       std::size_t entry_cap) {
  std::size_t removed = 0;
  bool failed = false;
  walk_folder(folder, entry_cap, [&](std::string_view name) {
    fs::path const path = folder / std::string(name);
    struct stat status {};
    // An entry that vanished since it was read from the folder is passed over and does not count
    // as a failure.
    if (::lstat(path.c_str(), &status) != 0) return true;
    if (S_ISDIR(status.st_mode) || S_ISLNK(status.st_mode)) return true;
    if (!generated_image_belongs_to_thread(folder, path, thread_id)) return true;
    // The first file that cannot be removed ends the walk and turns the result into an error.
    // Files removed before it stay removed, and a later call carries on with the rest.
    if (!file_operations().remove_file(path)) {
      failed = true;
      return false;
    }
    ++removed;
    return true;
  });
  if (failed) return fail(std::string(kThreadImagesDeleteText));
  return removed;
}

Result<std::vector<std::string>> list_generated_images(AppHandle const& app, std::string_view thread_id) {
  // The id goes into the hash byte for byte, so surrounding blanks left in place would match none
  // of the thread's files.
  std::string const id(trim_unicode_whitespace(thread_id));
  if (id.empty()) return fail(std::string(kImageThreadIdInvalidText));
  auto const data = app.app_data_dir();
  if (data.empty()) return fail(std::string(kAppDataUnavailableText));
  auto listed = blocking<std::vector<std::string>>(
      [folder = data / kGeneratedImagesFolderName, id]() -> Result<std::vector<std::string>> {
        return list_generated_images_job(folder, id);
      });
  if (!listed) return fail(std::string(kImageListingJobFailedPrefix) + listed.error());
  return listed;
}

Result<std::string> load_generated_image(AppHandle const& app, std::string_view path) {
  auto folder = generated_image_preview_dir(app);
  if (!folder) return fail(std::move(folder.error()));
  // The job's own failure and the preview's messages come apart: run_blocking reports the former.
  auto job = run_blocking<Result<std::string>>(
      [folder = *folder, path = std::string(trim_unicode_whitespace(path))]() -> Result<Result<std::string>> {
        return load_generated_image_preview(folder, path);
      });
  // The cause is replaced by a fixed text here, whereas the listing appends it to its prefix.
  if (!job) return fail(std::string(kImagePreviewJobFailedText));
  return std::move(*job);
}

void manage_thread_image_cleanup(AppHandle& app) {
  // The stored function takes no cap, so one call examines at most the default of 1000 entries.
  app.state().manage(std::make_shared<ThreadImageCleanup>(ThreadImageCleanup{
      [](fs::path const& folder, std::string_view thread_id) -> Result<std::size_t> {
        return delete_thread_generated_images_job(folder, thread_id);
      }}));
}

Result<OrderedJson> list_generated_images_command(CommandCall& call, ListGeneratedImagesArgs& args) {
  return Json(ORV_TRY(list_generated_images(call.app(), args.thread_id)));
}

Result<OrderedJson> load_generated_image_command(CommandCall& call, LoadGeneratedImageArgs& args) {
  return Json(ORV_TRY(load_generated_image(call.app(), args.path)));
}

}  // namespace orv
