/*
 * Keeps pictures as files in one folder and hands out short text references to them in place of
 * data URLs. A cache call is checked and decoded in memory first; a job then renews the files
 * behind passed-through references, prunes old files and commits the new pictures. Loading turns
 * references back into data URLs, and deletion removes the files they name. These paths share one
 * reference parser, and a running byte total bounds what a single cache or load call may carry.
 */
#include "images/recovery_images.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "host/app_handle.h"
#include "images/commands.gen.h"
#include "images/image_data_url.h"
#include "command/command_call.h"
#include "support/base64.h"
#include "support/crypto.h"
#include "support/files.h"
#include "support/os_error.h"
#include "support/thread_pool.h"

namespace orv {
namespace {

struct RecoveryKind {
  std::string_view extension;
  std::string_view media_type;
  ImageKind kind;
};
constexpr std::array kRecoveryKinds{
    RecoveryKind{"png", "image/png", ImageKind::Png},
    RecoveryKind{"jpg", "image/jpeg", ImageKind::Jpeg},
    RecoveryKind{"webp", "image/webp", ImageKind::Webp},
};

// Pairs the exact text before a data URL's comma with the extension its file gets. Both JPEG
// spellings lead to "jpg", so a picture sent as image/jpg is loaded back as image/jpeg.
struct RecoveryHeader {
  std::string_view header;
  std::string_view extension;
};
constexpr std::array kRecoveryHeaders{
    RecoveryHeader{"data:image/png;base64", "png"},
    RecoveryHeader{"data:image/jpeg;base64", "jpg"},
    RecoveryHeader{"data:image/jpg;base64", "jpg"},
    RecoveryHeader{"data:image/webp;base64", "webp"},
};

// The pointer refers to the constant table, so it stays valid for the whole run. The comparison is
// exact: "PNG" and "jpeg" give null.
RecoveryKind const* kind_of(std::string_view extension) {
  for (auto const& kind : kRecoveryKinds) {
    if (kind.extension == extension) return &kind;
  }
  return nullptr;
}

bool signature_matches(std::string_view extension, std::span<std::uint8_t const> bytes) {
  auto const* kind = kind_of(extension);
  return kind != nullptr && has_image_signature(kind->kind, bytes);
}

// A slash is not admitted, so a name made of these characters is a single path component under the
// folder.
bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// A running byte total that saturates instead of overflowing.
bool add_within_call_limit(std::uint64_t& total, std::uint64_t bytes) {
  // Subtracting first tests for overflow without causing it. The limit is inclusive: two images of
  // 10,485,760 bytes reach exactly 20,971,520 and pass, one more byte fails. The total keeps the
  // added amount even then, so callers stop at the first false.
  total = bytes > UINT64_MAX - total ? UINT64_MAX : total + bytes;
  return total <= kRecoveryMaxCallBytes;
}

// Writes under a temporary name, then renames within the same folder, so the final name appears
// only after the content was written. A failed rename removes the temporary file and reports the
// rename's error.
Result<std::string> commit_recovery_image(fs::path const& folder, std::span<std::uint8_t const> bytes,
                                          std::string_view extension) {
  auto uuid = uuid_v4();
  if (!uuid) return fail(fmt::format("无法暂存任务图片：{}", uuid.error()));
  std::string const name = *uuid + "." + std::string(extension);
  fs::path const staged = folder / ("." + name + ".tmp");
  fs::path const target = folder / name;
  std::string_view const content(reinterpret_cast<char const*>(bytes.data()), bytes.size());
  if (auto written = write_file(staged, content); !written) return fail(fmt::format("无法暂存任务图片：{}", written.error()));
  if (auto renamed = file_operations().rename(staged, target); !renamed) {
    (void)file_operations().remove_file(staged);
    return fail(fmt::format("无法提交任务图片恢复文件：{}", renamed.error()));
  }
  return target.string();
}

std::string data_url_of(std::string_view media_type, std::string_view bytes) {
  return "data:" + std::string(media_type) + ";base64," + base64_encode(bytes);
}

// Text that does not parse as a reference is returned unchanged and adds nothing to the total, so
// a list may mix data URLs with references.
Result<std::string> read_recovery_image(fs::path const& folder, std::string const& text, std::uint64_t& total) {
  auto const name = parse_recovery_reference(text);
  if (!name) return text;
  auto const type = recovery_image_type(*name);
  if (!type) return fail(std::string("任务图片恢复引用的扩展名无效"));
  fs::path const path = folder / *name;
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return fail(std::string("任务图片恢复文件不存在，请重新选择图片"));
  // Only a regular file is read: opening a FIFO would hold the job until some writer came.
  if (S_ISLNK(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > kRecoveryMaxImageBytes || !S_ISREG(status.st_mode)) {
    return fail(std::string("任务图片恢复文件类型或大小无效"));
  }
  // The cap applies again while reading because the file may have grown since lstat. That case is
  // recognised by its error text and gets the same message as a file found too large above.
  auto content = read_file_capped(path, kRecoveryMaxImageBytes);
  if (!content) {
    if (content.error() == kFileTooLargeText) return fail(std::string("任务图片恢复文件类型或大小无效"));
    return fail(fmt::format("无法读取任务图片恢复文件：{}", content.error()));
  }
  std::span<std::uint8_t const> const bytes(reinterpret_cast<std::uint8_t const*>(content->data()), content->size());
  // The content must agree with the name's extension: a PNG stored as "x.jpg" is refused as
  // damaged.
  if (bytes.empty() || !signature_matches(type->extension, bytes)) {
    return fail(std::string("任务图片恢复文件已损坏，请重新选择图片"));
  }
  if (!add_within_call_limit(total, bytes.size())) return fail(std::string("单次任务图片总大小超过 20 MB"));
  return data_url_of(type->media_type, *content);
}

template <typename T>
Result<T> run_job(std::string_view failure_prefix, std::function<Result<T>()> job) {
  // There are two layers of Result: the outer one belongs to run_blocking, the inner one is the
  // job's own answer. Only an outer failure gets the prefix; the job's messages pass through as
  // they are.
  auto outcome = run_blocking<Result<T>>([job = std::move(job)]() -> Result<Result<T>> { return job(); });
  if (!outcome) return fail(std::string(failure_prefix) + outcome.error());
  return std::move(*outcome);
}

}  // namespace

std::optional<std::string> parse_recovery_reference(std::string_view text) {
  // The prefix has 25 characters, so these bounds leave a name of 1 to 79. A committed PNG has a
  // 36-character UUID plus ".png", which makes 65 in all.
  if (!text.starts_with(kRecoveryReferencePrefix) || text.size() < 26 || text.size() > 104) return std::nullopt;
  std::string_view const name = text.substr(kRecoveryReferencePrefix.size());
  if (!std::ranges::all_of(name, is_name_char)) return std::nullopt;
  return std::string(name);
}

// Only the part after the last dot counts, so "a.b.png" is a PNG. A name with no dot, or whose
// only dot comes first as in ".png", has no type.
std::optional<RecoveryImageType> recovery_image_type(std::string_view file_name) {
  auto const dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  auto const* kind = kind_of(file_name.substr(dot + 1));
  if (kind == nullptr) return std::nullopt;
  return RecoveryImageType{kind->media_type, kind->extension};
}

Result<fs::path> recovery_images_dir(AppHandle const& app) {
  auto const data = app.app_data_dir();
  if (data.empty()) return fail(std::string("无法定位任务图片恢复目录：application data folder unavailable"));
  return data / kRecoveryFolderName;
}

// Stops at the first bad entry, so a call is accepted whole or not at all. A reference is checked
// for its form only, not for an existing file, and does not count towards the byte total.
Result<std::vector<RecoveryCacheItem>> check_recovery_images(std::vector<std::string> const& images) {
  if (images.size() > kRecoveryMaxItems) return fail(fmt::format("单次最多保存 {} 张任务图片", kRecoveryMaxItems));
  std::vector<RecoveryCacheItem> items;
  std::uint64_t total = 0;
  for (auto const& text : images) {
    if (parse_recovery_reference(text)) {
      items.emplace_back(text);
      continue;
    }
    if (!text.starts_with("data:")) return fail(std::string("任务图片恢复引用无效，请重新选择图片"));
    auto const comma = text.find(',');
    if (comma == std::string::npos) return fail(std::string("任务图片不是有效的数据地址"));
    std::string_view const header = std::string_view(text).substr(0, comma);
    // The header must equal a table entry in full, so extra parameters, as in
    // "data:image/png;charset=utf-8;base64", are refused.
    auto const found = std::ranges::find(kRecoveryHeaders, header, &RecoveryHeader::header);
    if (found == kRecoveryHeaders.end()) return fail(std::string("任务恢复仅支持 PNG、JPEG 和 WebP 图片"));
    std::string_view const payload = std::string_view(text).substr(comma + 1);
    // 10,485,760 bytes need 13,981,016 padded Base64 characters, so this bound turns away
    // oversized payloads before decoding. It is not exact: 13,981,016 characters without padding
    // decode to 10,485,762 bytes, which the size check after decoding catches.
    if (payload.size() > kRecoveryMaxPayloadChars) return fail(std::string("单张任务图片超过 10 MB，无法写入恢复记录"));
    auto bytes = base64_decode_strict(payload);
    if (!bytes) return fail(std::string("任务图片 Base64 内容无效"));
    if (bytes->empty() || bytes->size() > kRecoveryMaxImageBytes) return fail(std::string("单张任务图片为空或超过 10 MB"));
    if (!signature_matches(found->extension, *bytes)) return fail(std::string("任务图片内容与声明格式不一致"));
    if (!add_within_call_limit(total, bytes->size())) return fail(std::string("单次任务图片总大小超过 20 MB"));
    items.emplace_back(RecoveryImageBytes{std::move(*bytes), std::string(found->extension)});
  }
  return items;
}

void prune_recovery_images(fs::path const& folder, std::chrono::system_clock::time_point now) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return;
  for (auto const& entry : entries) {
    struct stat status {};
    // Names are not looked at, so a leftover ".tmp" file ages out just as a committed picture
    // does.
    if (::lstat(entry.path().c_str(), &status) != 0 || S_ISDIR(status.st_mode)) continue;
    auto const written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(status.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
    if (written > now) continue;
    // Whole seconds are compared: an age of 604,799.9 seconds floors to 604,799 and the file
    // stays, while at 604,800 it goes.
    if (std::chrono::floor<std::chrono::seconds>(now - written) >= kRecoveryPruneAge) {
      (void)file_operations().remove_file(entry.path());
    }
  }
}

Result<std::vector<std::string>> cache_recovery_images_job(fs::path const& folder, std::vector<RecoveryCacheItem> items) {
  if (auto created = create_directories_with_mode(folder, 0755); !created) {
    return fail(fmt::format("无法创建任务图片恢复目录：{}", created.error()));
  }
  // A reference passed through is answered again: its file is renewed so that the prune below cannot
  // delete what this very reply refers to.
  for (auto const& item : items) {
    if (auto const* reference = std::get_if<std::string>(&item)) {
      // The parse result is used unchecked, so string items must already have passed
      // check_recovery_images. A failed utimensat is ignored: a reference whose file is gone is
      // still answered, and loading it later reports the loss.
      fs::path const path = folder / *parse_recovery_reference(*reference);
      (void)::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    }
  }
  prune_recovery_images(folder, std::chrono::system_clock::now());

  std::vector<std::string> reply;
  std::vector<fs::path> committed;
  for (auto& item : items) {
    if (auto const* reference = std::get_if<std::string>(&item)) {
      reply.push_back(*reference);
      continue;
    }
    auto const& image = std::get<RecoveryImageBytes>(item);
    auto path = commit_recovery_image(folder, image.bytes, image.extension);
    if (!path) {
      // Undoes the files this call already wrote, since their references will not reach the
      // caller. Files behind passed-through references stay.
      for (auto const& earlier : committed) (void)file_operations().remove_file(earlier);
      return fail(std::move(path.error()));
    }
    committed.emplace_back(*path);
    reply.push_back(std::string(kRecoveryReferencePrefix) + committed.back().filename().string());
  }
  return reply;
}

Result<std::vector<std::string>> load_recovery_images_job(fs::path const& folder, std::vector<std::string> const& references) {
  std::vector<std::string> reply;
  // Shared by the whole call, so the limit covers the sum of the loaded files. One failed entry
  // discards the reply built so far.
  std::uint64_t total = 0;
  for (auto const& text : references) {
    auto loaded = read_recovery_image(folder, text, total);
    if (!loaded) return fail(std::move(loaded.error()));
    reply.push_back(std::move(*loaded));
  }
  return reply;
}

Status delete_recovery_files(fs::path const& folder, std::vector<std::string> const& references) {
  for (auto const& text : references) {
    auto const name = parse_recovery_reference(text);
    if (!name) continue;
    fs::path const path = folder / *name;
    struct stat status {};
    // A file already gone is skipped, so deleting twice succeeds. Folders are skipped too, which
    // covers a name such as "..", made only of permitted characters.
    if (::lstat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) continue;
    // The first failed removal ends the loop: files of earlier references are gone, later ones
    // remain.
    if (auto removed = file_operations().remove_file(path); !removed) {
      return fail(fmt::format("无法清理任务图片恢复文件：{}", removed.error()));
    }
  }
  return ok();
}

Result<std::vector<std::string>> cache_recovery_images(AppHandle const& app, std::vector<std::string> const& images) {
  auto items = check_recovery_images(images);
  if (!items) return fail(std::move(items.error()));
  auto folder = recovery_images_dir(app);
  if (!folder) return fail(std::move(folder.error()));
  // The items are moved out of the lambda when it runs, so it can do its work only once.
  return run_job<std::vector<std::string>>("任务图片缓存线程异常：", [folder = *folder, items = std::move(*items)]() mutable {
    return cache_recovery_images_job(folder, std::move(items));
  });
}

Result<std::vector<std::string>> load_recovery_images(AppHandle const& app, std::vector<std::string> const& references) {
  if (references.size() > kRecoveryMaxItems) return fail(fmt::format("单次最多恢复 {} 张任务图片", kRecoveryMaxItems));
  auto folder = recovery_images_dir(app);
  if (!folder) return fail(std::move(folder.error()));
  return run_job<std::vector<std::string>>("任务图片恢复线程异常：", [folder = *folder, references] {
    return load_recovery_images_job(folder, references);
  });
}

// Unlike caching and loading, this runs on the calling thread and sets no limit on the number of
// references.
Status delete_recovery_images(AppHandle const& app, std::vector<std::string> const& references) {
  auto folder = recovery_images_dir(app);
  if (!folder) return fail(std::move(folder.error()));
  return delete_recovery_files(*folder, references);
}

Result<OrderedJson> cache_recovery_images_command(CommandCall& call, CacheRecoveryImagesArgs& args) {
  return Json(ORV_TRY(cache_recovery_images(call.app(), args.images)));
}

Result<OrderedJson> load_recovery_images_command(CommandCall& call, LoadRecoveryImagesArgs& args) {
  return Json(ORV_TRY(load_recovery_images(call.app(), args.references)));
}

Result<OrderedJson> delete_recovery_images_command(CommandCall& call, DeleteRecoveryImagesArgs& args) {
  return unit_reply(delete_recovery_images(call.app(), args.references));
}

}  // namespace orv
