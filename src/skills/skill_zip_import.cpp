/*
 * Unpacks a personal skill ZIP into a folder and finds the folder in it that holds SKILL.md. The
 * archive is opened once; the stored entry names are read from that descriptor before the ZIP
 * library takes it over, and the two views must agree in entry count and in each name. Every entry
 * then passes through the same sequence: open, method check, name decoding, path resolution, skip
 * and link tests, size limits, copy. File count and bytes written accumulate across entries. The
 * first failure ends the import and leaves what was already written.
 */
#include "skills/skill_zip_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "skills/skill_manifest.h"
#include "skills/zip_entry_names.h"
#include "skills/zip_library.h"
#include "support/files.h"
#include "support/os_error.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kUnixHost = 3;

// Discarding closes the archive and its descriptor without writing any changes back.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Splits on both separators and keeps empty parts: "a//b\c" gives "a", "", "b", "c". Even an empty
// name yields one part, so front() on the result is valid. The parts are views into `name`, which
// must outlive them.
std::vector<std::string_view> name_parts(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t index = 0; index <= name.size(); ++index) {
    if (index == name.size() || name[index] == '/' || name[index] == '\\') {
      parts.push_back(name.substr(start, index - start));
      start = index + 1;
    }
  }
  return parts;
}

bool is_drive_prefix(std::string_view part) {
  return part.size() == 2 && part[1] == ':' && ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

// The Unix mode of an entry made on a Unix host (the upper half of its external attributes); 0 otherwise.
std::uint32_t unix_entry_mode(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t host = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &host, &attributes) != 0) return 0;
  // For example, attributes 0x81ED0000 give 0x81ED, a regular file with permissions 0755. Entries
  // from other hosts answer 0, so the link test does not hold for them.
  return host == kUnixHost ? attributes >> 16 : 0;
}

// Both bits of the mask must be set: 0xA1FF is a link, while a regular file such as 0x81A4 leaves
// only 0x8000.
bool is_link_mode(std::uint32_t mode) { return (mode & 0xA000u) == 0xA000u; }

constexpr std::string_view kUndecodableName = "Skill 压缩包包含无法识别编码的文件名";

// Repeats short and interrupted reads until `length` bytes are in. Reaching the end of the file is
// not a failure: the string comes back shorter, so the caller has to check its size. pread leaves
// the descriptor's position alone, which matters because the ZIP library later takes over the same
// descriptor.
Result<std::string> read_at(int fd, std::uint64_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    auto const got = ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

// Whether the archive reader numbers the entry as the directory read here does.
bool same_name_as_reader(zip_t* archive, zip_uint64_t index, ZipDirectoryName const& stored) {
  char const* reader_name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  return reader_name != nullptr && zip_reader_raw_name(stored) == reader_name;
}

// Folders that already exist are fine, so archives may list them or leave them out. A file
// standing where a folder is needed makes this fail, as with an entry "a" followed by "a/b".
Status make_folders(fs::path const& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) return fail(fmt::format("无法创建 Skill 目录：{}", os_error_text(error.value())));
  return ok();
}

// Copies the entry's data into `output`, at most `limit` + 1 bytes; answers the bytes copied.
Result<std::uint64_t> copy_entry(zip_file_t* entry, int output, std::uint64_t limit) {
  std::array<char, 65536> buffer{};
  std::uint64_t copied = 0;
  while (copied <= limit) {
    // The one byte beyond `limit` lets the caller tell an entry that ends exactly there from one
    // that runs on. With a limit of 10, an entry of 10 bytes answers 10 and a longer one answers
    // 11. The loop condition keeps `want` at 1 or more.
    auto const want = std::min<std::uint64_t>(buffer.size(), limit + 1 - copied);
    auto const got = zip_fread(entry, buffer.data(), want);
    if (got < 0) return fail(fmt::format("解压 Skill 失败：{}", zip_file_strerror(entry)));
    if (got == 0) break;
    if (auto written = write_all(output, std::string_view(buffer.data(), static_cast<std::size_t>(got))); !written) {
      return fail(fmt::format("解压 Skill 失败：{}", written.error()));
    }
    copied += static_cast<std::uint64_t>(got);
  }
  return copied;
}

bool holds_manifest(fs::path const& folder) {
  std::error_code error;
  // symlink_status does not follow links, so a SKILL.md that is a link does not count as a
  // manifest.
  return fs::is_regular_file(fs::symlink_status(folder / "SKILL.md", error));
}

// A manifest in the destination itself wins over subfolders. Otherwise there must be exactly one
// real folder besides "__MACOSX": "my-skill/SKILL.md" next to "docs/" fails, while loose files at
// the top are ignored.
Result<fs::path> find_skill_root(fs::path const& destination) {
  if (holds_manifest(destination)) return destination;
  std::error_code error;
  fs::directory_iterator listing(destination, error);
  if (error) return fail(os_error_text(error.value()));
  std::vector<fs::path> folders;
  for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::error_code entry_error;
    auto const status = it->symlink_status(entry_error);
    if (entry_error || !fs::is_directory(status) || it->path().filename() == "__MACOSX") continue;
    folders.push_back(it->path());
  }
  if (folders.size() == 1 && holds_manifest(folders.front())) return folders.front();
  return fail("Skill 压缩包根目录中没有 SKILL.md");
}

}  // namespace

// Resolves the name on a stack of kept parts without touching the file system. In "a/b/../c" the
// ".." removes "b" and the result is "a/c". In "a/../../b" the second ".." finds the stack empty,
// so the name is refused even though later parts might lead back down.
std::optional<std::string> enclosed_zip_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  auto const parts = name_parts(name);
  if (is_drive_prefix(parts.front())) return std::nullopt;
  std::vector<std::string_view> kept;
  for (auto const part : parts) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string joined;
  for (auto const part : kept) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

Result<fs::path> import_skill_zip(fs::path const& archive_path, fs::path const& destination) {
  struct stat info{};
  if (::stat(archive_path.c_str(), &info) != 0) return fail("Skill 压缩包不存在");
  // An early refusal, made before the destination folder is created.
  if (static_cast<std::uint64_t>(info.st_size) > kMaxSkillZipBytes) return fail("Skill 压缩包不能超过 50MB");

  std::error_code error;
  fs::create_directories(destination, error);
  if (error) return fail(fmt::format("无法创建解压目录：{}", os_error_text(error.value())));

  UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(fmt::format("无法读取 Skill 压缩包：{}", last_os_error_text()));
  // The file may have grown since it was measured; the size that counts is the one being read.
  if (::fstat(fd.get(), &info) != 0) return fail(fmt::format("无法读取 Skill 压缩包：{}", last_os_error_text()));
  if (static_cast<std::uint64_t>(info.st_size) > kMaxSkillZipBytes) return fail("Skill 压缩包不能超过 50MB");

  ORV_TRY(zip_library_status());
  // The names as stored: the archive reader decodes them by guessing and hides NULs.
  auto stored_names = read_zip_directory_names(static_cast<std::uint64_t>(info.st_size), [&fd](std::uint64_t offset, std::size_t length) {
    return read_at(fd.get(), offset, length);
  });

  int open_error = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_fdopen(fd.get(), ZIP_RDONLY, &open_error));
  if (!archive) {
    zip_error_t reason;
    zip_error_init_with_code(&reason, open_error);
    auto message = fmt::format("Skill 压缩包无效：{}", zip_error_strerror(&reason));
    zip_error_fini(&reason);
    return fail(std::move(message));
  }
  // The directory reader above reads through `fd`, so it has to run before this release. Without
  // the release, `fd` and the archive would both close the same descriptor; when opening fails,
  // `fd` still owns it.
  fd.release();  // the archive owns it now
  auto const count = zip_get_num_entries(archive.get(), 0);
  // Checked only after the library has opened the file, so a file it cannot open is reported with
  // the library's own reason.
  if (!stored_names) return fail(fmt::format("Skill 压缩包无效：{}", stored_names.error()));
  // Equal counts also keep the index into `stored_names` within bounds in the loop.
  if (count < 0 || stored_names->size() != static_cast<std::uint64_t>(count)) {
    return fail("Skill 压缩包无效：central directory entries do not match");
  }

  std::size_t files = 0;
  std::uint64_t written = 0;
  for (zip_int64_t index = 0; index < count; ++index) {
    auto const entry_index = static_cast<zip_uint64_t>(index);
    // Opening comes before the skip test, so a damaged entry fails the import even under
    // "__MACOSX". Encrypted entries stop here because no password is set.
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), entry_index, 0));
    if (!entry) return fail(fmt::format("Skill 压缩包损坏：{}", zip_strerror(archive.get())));
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), entry_index, 0, &stat) != 0) {
      return fail(fmt::format("Skill 压缩包损坏：{}", zip_strerror(archive.get())));
    }
    // The library may be built with further methods such as bzip2. Naming the two accepted ones
    // keeps the result the same across builds, and the message reuses the library's text for an
    // unsupported method.
    if ((stat.valid & ZIP_STAT_COMP_METHOD) == 0 ||
        (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE)) {
      zip_error_t reason;
      zip_error_init_with_code(&reason, ZIP_ER_COMPNOTSUPP);
      auto message = fmt::format("Skill 压缩包损坏：{}", zip_error_strerror(&reason));
      zip_error_fini(&reason);
      return fail(std::move(message));
    }

    auto const& stored = (*stored_names)[entry_index];
    if (!same_name_as_reader(archive.get(), entry_index, stored)) {
      return fail("Skill 压缩包无效：central directory names do not match");
    }
    auto const decoded = decode_zip_entry_name(stored);
    if (!decoded) return fail(std::string(kUndecodableName));
    std::string_view const raw_name = *decoded;
    auto const name = enclosed_zip_entry_name(raw_name);
    if (!name) return fail("Skill 压缩包包含越界路径");
    bool skipped = false;
    // Looks at the parts as stored, not at the resolved path: "__MACOSX/../SKILL.md" resolves to
    // "SKILL.md" but is still skipped. Path resolution comes first, so "__MACOSX/../../x" fails
    // instead of being skipped.
    for (auto const part : name_parts(raw_name)) skipped = skipped || part == "__MACOSX" || part == ".DS_Store";
    if (skipped) continue;
    auto const mode = unix_entry_mode(archive.get(), entry_index);
    if (is_link_mode(mode)) return fail("Skill 压缩包不能包含加密文件、链接或特殊文件");

    // Appending an empty name would add a trailing slash to the destination. Names like "./"
    // resolve to "".
    auto const output = name->empty() ? destination : destination / *name;
    // Only the raw name still shows that an entry is a folder, since resolving "a/" gives "a".
    if (raw_name.ends_with('/') || raw_name.ends_with('\\')) {
      ORV_TRY(make_folders(output));
      continue;
    }
    // Exactly 1000 files pass and the next one fails. Folders and skipped entries are not counted;
    // an entry that repeats a name is.
    if (++files > kMaxSkillZipFiles) return fail(fmt::format("Skill 文件不能超过 {} 个", kMaxSkillZipFiles));
    if ((stat.valid & ZIP_STAT_SIZE) == 0 || stat.size > kMaxSkillZipEntryBytes) {
      return fail(fmt::format("Skill 单个资源不能超过 {}KB", kMaxSkillZipEntryBytes / 1024));
    }
    ORV_TRY(make_folders(output.parent_path()));
    // `written` may reach the total exactly. The allowance is then 0, which still admits empty
    // files.
    auto const allowance = written >= kMaxSkillZipTotalBytes ? 0 : kMaxSkillZipTotalBytes - written;
    // O_NOFOLLOW refuses a link at the final component. O_TRUNC lets a repeated name replace the
    // earlier file, though both copies count towards the total.
    UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.valid()) return fail(fmt::format("无法写入 Skill 文件：{}", last_os_error_text()));
    // The mode given to open is reduced by the umask and ignored for a file that already exists,
    // so it is set again on the descriptor.
    if (::fchmod(out.get(), skill_file_mode(mode)) != 0) {
      return fail(fmt::format("无法写入 Skill 文件：{}", last_os_error_text()));
    }
    // Read no further than the declared size allows: an entry that inflates past it is damaged.
    auto const copied = ORV_TRY(copy_entry(entry.get(), out.get(), std::min(allowance, stat.size)));
    // The smaller bound decides which message applies. With 4 bytes of allowance and a declared
    // size of 10, up to 5 are copied and the total limit is reported. With 100 and 10, an overlong
    // entry stops at 11 and the size mismatch is reported.
    if (copied > allowance) return fail("Skill 解压后总大小不能超过 50MB");
    if (copied > stat.size) return fail("解压 Skill 失败：文件内容超过压缩包中记录的大小");
    written += copied;
  }
  return find_skill_root(destination);
}

}  // namespace orv
