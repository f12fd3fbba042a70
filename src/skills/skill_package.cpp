/*
 * Packs a skill folder into a tar.gz held in memory, and unpacks a downloaded one into a folder.
 * Packing checks the folder, collects a sorted list of relative paths, then writes each file as
 * tar records through GzipBuffer; the digest is taken over the compressed bytes. Unpacking reads
 * entries with libarchive, judges each header before anything of that entry touches the disk, and
 * validates the resulting folder at the end. Both directions walk paths one component at a time
 * from an open folder descriptor and refuse links on the way. Sizes and counts are checked as the
 * work proceeds, so an oversized input stops early.
 */
#include "skills/skill_package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <expected>
#include <limits>
#include <memory>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "skills/archive_library.h"
#include "support/file_orderings.h"
#include "skills/skill_manifest.h"
#include "support/saturating.h"
#include "support/crypto.h"
#include "support/files.h"
#include "support/hex.h"
#include "support/os_error.h"
#include "support/text.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTooManyFiles = "Skill 文件不能超过 1000 个，总大小不能超过 50MB";
constexpr std::string_view kArchiveTooLarge = "Skill 压缩包不能超过 50MB";
constexpr std::string_view kHostileEntry = "Skill 下载包包含越界路径、链接或特殊文件";
constexpr std::string_view kUnpackTooLarge = "Skill 下载包超过允许的文件数量或解压大小";
// The unit of tar: each header is one block, and data is padded to a multiple of it.
constexpr std::size_t kBlock = 512;
constexpr std::size_t kChunk = 65536;
// Longer relative paths than the system's own limit cannot be unpacked anyway.
constexpr std::size_t kMaxEntryPathBytes = 4096;

// ---- gzip into memory -------------------------------------------------------------------------------------

// One gzip member at level 6 with a fixed header (FLG 0, MTIME 0, XFL 0, OS 255), so that equal input gives
// equal bytes. Stops as soon as the output passes the package limit.
class GzipBuffer {
 public:
  GzipBuffer() = default;
  // Copying must stay impossible: zlib's internal state points back to `stream_`, and
  // deflateSetHeader keeps the address of `header_` until the header has been written.
  GzipBuffer(GzipBuffer const&) = delete;
  GzipBuffer& operator=(GzipBuffer const&) = delete;
  ~GzipBuffer() {
    // deflateEnd is due only after a successful deflateInit2, which `started_` records.
    if (started_) deflateEnd(&stream_);
  }

  Status start() {
    // Window bits 15 + 16 ask zlib for a 32 KB window and a gzip wrapper in place of its own zlib
    // format.
    if (deflateInit2(&stream_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return fail(fmt::format("无法压缩 Skill：{}", stream_.msg ? stream_.msg : "zlib"));
    }
    started_ = true;
    // Without an explicit header zlib would put in the system code it was built for, so the same
    // skill could give different bytes on another platform. This must be set before the first
    // deflate call.
    header_.os = 255;
    if (deflateSetHeader(&stream_, &header_) != Z_OK) return fail("无法压缩 Skill：zlib header");
    return ok();
  }

  Status write(std::span<std::uint8_t const> bytes) { return run(bytes, Z_NO_FLUSH); }
  Status finish() { return run({}, Z_FINISH); }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  // Feeds `bytes` to deflate and appends what comes out to `out_`. With Z_NO_FLUSH zlib may keep
  // input back, so a write can add nothing to `out_`; the rest appears with Z_FINISH.
  Status run(std::span<std::uint8_t const> bytes, int flush) {
    // zlib declares its input pointer without const but does not write through it.
    stream_.next_in = const_cast<Bytef*>(bytes.data());
    stream_.avail_in = static_cast<uInt>(bytes.size());
    std::array<std::uint8_t, kChunk> chunk{};
    for (;;) {
      stream_.next_out = chunk.data();
      stream_.avail_out = static_cast<uInt>(chunk.size());
      int const status = deflate(&stream_, flush);
      // Only this status is an error here. Z_BUF_ERROR merely means that a round could make no
      // progress, which can happen after an output chunk was filled exactly.
      if (status == Z_STREAM_ERROR) return fail("无法压缩 Skill：zlib stream error");
      auto const produced = chunk.size() - stream_.avail_out;
      out_.insert(out_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(produced));
      // Checked after every chunk, so the buffer passes the limit by at most 65536 bytes before
      // packing stops.
      if (out_.size() > kMaxSkillPackageArchiveBytes) return fail(std::string(kArchiveTooLarge));
      // A finish is done only at Z_STREAM_END. A plain write is done when all input is taken and
      // the chunk has room left; a full chunk may mean more output is waiting, so another round
      // follows.
      if (flush == Z_FINISH ? status == Z_STREAM_END : (stream_.avail_in == 0 && stream_.avail_out != 0)) {
        return ok();
      }
    }
  }

  // Zeroed, so that zlib finds null allocator hooks and uses its default ones.
  z_stream stream_{};
  gz_header header_{};
  bool started_ = false;
  std::vector<std::uint8_t> out_;
};

// ---- GNU tar ------------------------------------------------------------------------------------------------

// An octal field of `width` bytes: width - 1 digits and a NUL.
void put_octal(std::array<char, kBlock>& header, std::size_t offset, std::size_t width, std::uint64_t value) {
  // Mode 0644 in a field of 8 becomes "0000644". The final NUL is not written here but comes from
  // the zero-filled header.
  auto const digits = fmt::format("{:0{}o}", value, width - 1);
  std::memcpy(header.data() + offset, digits.data(), std::min(digits.size(), width - 1));
}

std::array<char, kBlock> tar_header(std::string_view name, char type, unsigned mode, std::uint64_t size,
                                    std::uint64_t mtime) {
  std::array<char, kBlock> header{};
  // A name of exactly 100 bytes fills the field without a NUL, which tar allows. A longer one is
  // cut here, and readers take the full name from the long-name record that add_file puts in
  // front.
  std::memcpy(header.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  put_octal(header, 100, 8, mode);
  put_octal(header, 108, 8, 0);  // uid
  put_octal(header, 116, 8, 0);  // gid
  put_octal(header, 124, 12, size);
  put_octal(header, 136, 12, mtime);
  header[156] = type;
  std::memcpy(header.data() + 257, "ustar  ", 8);  // GNU magic and version: "ustar", two spaces, NUL
  // The checksum is defined over the header with its own eight bytes read as spaces, so they are
  // filled before summing and overwritten afterwards. The sum is at most 512 * 255 = 130560, octal
  // 377000, and so fits six digits.
  std::memset(header.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : header) sum += static_cast<unsigned char>(c);
  auto const checksum = fmt::format("{:06o}", sum);
  std::memcpy(header.data() + 148, checksum.data(), 6);
  header[154] = '\0';
  header[155] = ' ';
  return header;
}

std::span<std::uint8_t const> bytes_of(std::array<char, kBlock> const& block) {
  return {reinterpret_cast<std::uint8_t const*>(block.data()), block.size()};
}

Status pad_to_block(GzipBuffer& gzip, std::uint64_t written) {
  static constexpr std::array<std::uint8_t, kBlock> zeros{};
  // For 1000 bytes written the rest is 488, so 24 zeros follow. A length of 0 or an exact multiple
  // of 512 needs none.
  auto const rest = written % kBlock;
  if (rest == 0) return ok();
  return gzip.write(std::span(zeros.data(), kBlock - rest));
}

// Empty components vanish: "a//b/" gives "a" and "b", and "/a" gives just "a". A leading slash is
// therefore lost here, and "." and ".." come through as parts, so a caller that cares must test
// for them itself. The views point into `path`.
std::vector<std::string_view> split_relative(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Opens `relative` below `root` without following a link at any component.
Result<UniqueFd> open_below(int root, std::string_view relative) {
  auto const parts = split_relative(relative);
  if (parts.empty()) return fail("empty path");
  int dir = root;
  UniqueFd held;
  // O_NOFOLLOW covers only the last component of a path, so each folder is opened on its own,
  // relative to the one before.
  for (std::size_t index = 0; index + 1 < parts.size(); ++index) {
    UniqueFd next(::openat(dir, std::string(parts[index]).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return fail(last_os_error_text());
    // The previous folder is let go only after the next was opened through it. `held` owns just
    // the folders opened here; `root` remains the caller's.
    held = std::move(next);
    dir = held.get();
  }
  // O_NONBLOCK: a FIFO put in a file's place must not hang the open; it is refused by its kind below.
  UniqueFd file(::openat(dir, std::string(parts.back()).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return fail(last_os_error_text());
  return file;
}

// Writes one file as a tar member: a long-name record if needed, the header, the data and the
// padding. Kind, size, mode and time come from the opened descriptor, so they describe the very
// file that is read, even if its name has since been given to another.
Status add_file(GzipBuffer& gzip, int root, std::string const& relative, std::uint64_t& packed_bytes) {
  auto const failed = [&](std::string_view reason) { return fail(fmt::format("无法打包 Skill：{}", reason)); };
  if (!is_valid_utf8(relative)) return failed("文件名不是有效的 UTF-8");
  auto file = open_below(root, relative);
  if (!file) return failed(fmt::format("{}: {}", relative, file.error()));
  struct stat info{};
  if (::fstat(file->get(), &info) != 0) return failed(last_os_error_text());
  if (!S_ISREG(info.st_mode)) return failed(fmt::format("{} 不是普通文件", relative));
  auto const size = static_cast<std::uint64_t>(info.st_size);
  // Counted anew from the sizes found now, since files may have grown after the list was
  // collected.
  packed_bytes = saturating_add(packed_bytes, size);
  if (packed_bytes > kMaxSkillPackageSourceBytes) return fail(std::string(kTooManyFiles));
  // A read-only file stays read-only; the owner's execute bit goes along, so a script stays runnable.
  unsigned const mode = ((info.st_mode & S_IWUSR) ? 0644u : 0444u) | (info.st_mode & S_IXUSR);
  // Times before 1970 are negative and have no form in an octal field, so they become 0.
  auto const mtime = static_cast<std::uint64_t>(std::max<time_t>(info.st_mtim.tv_sec, 0));

  // The GNU way to carry a long name: an 'L' member whose data is the name with a NUL, directly
  // before the real header. A 150-byte name has 151 bytes of data and 361 of padding.
  if (relative.size() > 100) {
    auto const long_name = tar_header("././@LongLink", 'L', 0644, relative.size() + 1, 0);
    ORV_TRY(gzip.write(bytes_of(long_name)));
    std::string name_data(relative);
    name_data.push_back('\0');
    ORV_TRY(gzip.write({reinterpret_cast<std::uint8_t const*>(name_data.data()), name_data.size()}));
    ORV_TRY(pad_to_block(gzip, name_data.size()));
  }
  ORV_TRY(gzip.write(bytes_of(tar_header(relative, '0', mode, size, mtime))));

  std::array<std::uint8_t, kChunk> buffer{};
  std::uint64_t copied = 0;
  // The header has already gone out with `size`, so exactly that many bytes must follow. Anything
  // appended to the file meanwhile is left out, and a file that became shorter ends the packing.
  while (copied < size) {
    auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - copied));
    auto const got = ::read(file->get(), buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failed(last_os_error_text());
    }
    if (got == 0) return failed(fmt::format("{} 在打包时变短", relative));
    ORV_TRY(gzip.write(std::span(buffer.data(), static_cast<std::size_t>(got))));
    copied += static_cast<std::uint64_t>(got);
  }
  return pad_to_block(gzip, size);
}

// Walks the tree depth first and appends paths in the order in which they will be packed. Folders
// are not listed themselves, so an empty one leaves no trace in the package.
Status collect_files(fs::path const& root, fs::path const& folder, std::vector<std::string>& files,
                     std::uint64_t& total_bytes, int depth) {
  // The safety check ran first; this guards a tree that was deepened since.
  if (depth > kMaxSkillDepth) return fail(fmt::format("Skill 目录层级不能超过 {} 层", kMaxSkillDepth));
  std::error_code error;
  fs::directory_iterator listing(folder, error);
  if (error) return fail(fmt::format("无法读取 Skill 文件夹：{}", os_error_text(error.value())));
  std::vector<fs::path> entries;
  for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    entries.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator, so the loop can stop without
  // reaching its own check. Without this test a half-read folder would pass as complete.
  if (error) return fail(os_error_text(error.value()));
  // The file system lists entries in no fixed order; sorting makes the same tree give the same
  // archive.
  std::ranges::stable_sort(entries, [](fs::path const& a, fs::path const& b) {
    return entry_name_less(a.filename().native(), b.filename().native());
  });
  for (auto const& entry : entries) {
    struct stat info{};
    // lstat reports a link as a link instead of as its target, which the next check depends on.
    if (::lstat(entry.c_str(), &info) != 0) return fail(last_os_error_text());
    if (S_ISLNK(info.st_mode)) return fail(fmt::format("Skill 中不能包含符号链接：{}", utf8_lossy(entry.native())));
    // The program's own markers of an installed copy are not the skill's content: they are neither counted
    // nor packed (a file of such a name further down is the skill's own).
    if (folder == root && S_ISREG(info.st_mode) && is_skill_marker_file(entry.filename().native())) continue;
    if (S_ISDIR(info.st_mode)) {
      ORV_TRY(collect_files(root, entry, files, total_bytes, depth + 1));
      continue;
    }
    // This path becomes the name in the archive. An empty result or a leading ".." means that the
    // entry does not lie below `root`.
    auto const relative = entry.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") return fail("Skill 文件路径越界");
    files.push_back(relative.generic_string());
    total_bytes = saturating_add(total_bytes, static_cast<std::uint64_t>(info.st_size));
    // Tested after every file, so a huge tree is abandoned at the first file over a limit instead
    // of being listed to its end.
    if (files.size() > kMaxSkillPackageFiles || total_bytes > kMaxSkillPackageSourceBytes) {
      return fail(std::string(kTooManyFiles));
    }
  }
  return ok();
}

}  // namespace

SkillPackagePreflight skill_package_preflight(PreparedSkillPackage const& package) {
  return {package.name, package.file_count, package.source_bytes, package.archive_bytes, package.sha256};
}

OrderedJson to_ordered_json(SkillPackagePreflight const& preflight) {
  OrderedJson out = OrderedJson::object();
  out["name"] = preflight.name;
  out["fileCount"] = preflight.file_count;
  out["sourceBytes"] = preflight.source_bytes;
  out["archiveBytes"] = preflight.archive_bytes;
  out["sha256"] = preflight.sha256;
  return out;
}

// Adds to `files` and `total_bytes` without resetting them, so both limits apply to whatever the
// caller passes in as well.
Status collect_skill_package_files(fs::path const& root, fs::path const& folder, std::vector<std::string>& files,
                                   std::uint64_t& total_bytes) {
  return collect_files(root, folder, files, total_bytes, 0);
}

Result<std::vector<std::uint8_t>> write_skill_package(fs::path const& root, std::vector<std::string> const& files) {
  // Opened once and used as the start for every file, so the files keep coming from this folder
  // even if its path is renamed or replaced during packing.
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root_fd.valid()) return fail(fmt::format("无法打包 Skill：{}", last_os_error_text()));
  GzipBuffer gzip;
  ORV_TRY(gzip.start());
  std::uint64_t packed_bytes = 0;
  for (auto const& relative : files) {
    ORV_TRY(add_file(gzip, root_fd.get(), relative, packed_bytes));
  }
  // Two zero blocks mark the end of a tar archive.
  static constexpr std::array<std::uint8_t, 2 * kBlock> end_blocks{};
  if (auto ended = gzip.write(end_blocks); !ended) {
    // The size limit has a message of its own, which is kept without a prefix so that it reads the
    // same wherever the limit is hit.
    return fail(ended.error() == kArchiveTooLarge ? ended.error() : fmt::format("无法完成 Skill 打包：{}", ended.error()));
  }
  // The last compressed bytes and the gzip trailer come out only here, so take() must follow and
  // never precede it.
  ORV_TRY(gzip.finish());
  return gzip.take();
}

Result<PreparedSkillPackage> prepare_skill_package(std::string_view source_path) {
  auto const trimmed = trim_unicode_whitespace(source_path);
  if (trimmed.empty()) return fail("个人 Skill 路径无效或指向符号链接");
  fs::path const path{std::string(trimmed)};
  struct stat info{};
  // Looked at before the path is resolved, because resolving would follow a link and hide that one
  // was given.
  if (::lstat(path.c_str(), &info) != 0) return fail("个人 Skill 不存在");
  if (S_ISLNK(info.st_mode)) return fail("个人 Skill 路径无效或指向符号链接");
  auto const resolved = canonical_path(path);
  if (!resolved) return fail("个人 Skill 不存在");
  // `info` is filled again from the resolved path, and this second answer decides below between
  // file and folder.
  if (::stat(resolved->c_str(), &info) != 0) return fail("个人 Skill 不存在");
  fs::path folder;
  // Either the manifest or its folder may be chosen: "/x/foo/SKILL.md" and "/x/foo" both lead to
  // "/x/foo".
  if (S_ISREG(info.st_mode) && resolved->filename() == "SKILL.md") {
    folder = resolved->parent_path();
    if (folder.empty()) return fail("无法确定 Skill 文件夹");
  } else if (S_ISDIR(info.st_mode)) {
    folder = *resolved;
  } else {
    return fail("请选择包含 SKILL.md 的个人 Skill");
  }
  auto name = ORV_TRY(validate_skill_folder(folder));
  // The text is not needed; the call is made so that a skill without a readable manifest fails
  // before any packing.
  ORV_TRY(read_skill_manifest_text(folder, false));

  // The digest below is that of the compressed archive, not of the files. Modification times are
  // part of the tar headers, so touching a file changes the digest although its content is the
  // same.
  PreparedSkillPackage package;
  std::vector<std::string> files;
  ORV_TRY(collect_skill_package_files(folder, folder, files, package.source_bytes));
  package.archive = ORV_TRY(write_skill_package(folder, files));
  package.name = std::move(name);
  package.sha256 = hex_lower(sha256(std::span<std::uint8_t const>(package.archive)));
  package.file_count = files.size();
  package.archive_bytes = package.archive.size();
  return package;
}

// ---- reading ------------------------------------------------------------------------------------------------

namespace {

// LC_CTYPE of C.UTF-8 on this thread while it lives (nothing changes where the system lacks it).
class ThreadUtf8Locale {
 public:
  ThreadUtf8Locale() {
    // The other categories stay the process's own (error texts keep their language).
    locale_t const base = ::duplocale(LC_GLOBAL_LOCALE);
    if (base == locale_t{}) return;
    // On success newlocale takes `base` over and it must not be freed separately. On failure
    // `base` is left as it was and has to be released here.
    locale_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", base);
    if (locale_ == locale_t{}) {
      ::freelocale(base);
      return;
    }
    // uselocale affects the calling thread alone, so the object has to be destroyed on the thread
    // that created it.
    previous_ = ::uselocale(locale_);
  }
  ~ThreadUtf8Locale() {
    // An empty `locale_` means that the constructor changed nothing. Otherwise the old locale goes
    // back first, since a locale still in use must not be freed.
    if (locale_ == locale_t{}) return;
    ::uselocale(previous_);
    ::freelocale(locale_);
  }
  ThreadUtf8Locale(ThreadUtf8Locale const&) = delete;
  ThreadUtf8Locale& operator=(ThreadUtf8Locale const&) = delete;

 private:
  locale_t locale_{};
  locale_t previous_{};
};

struct ArchiveFree {
  void operator()(archive* reader) const { archive_read_free(reader); }
};

std::string archive_reason(archive* reader) {
  // libarchive returns null when it has recorded no message, and a std::string must not be built
  // from that.
  char const* text = archive_error_string(reader);
  return text ? std::string(text) : std::string("unknown archive error");
}

// Opens (creating when missing) the folder `name` below `parent`, never through a link.
Result<UniqueFd> enter_folder(int parent, std::string const& name) {
  // EEXIST is accepted whatever the name stands for; the open that follows refuses it if it is a
  // file or a link.
  if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) return fail(last_os_error_text());
  UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return fail(fmt::format("{}: {}", name, last_os_error_text()));
  return folder;
}

// Why a file could not be unpacked: the archive's data was damaged, or the file system refused.
struct UnpackFailure {
  // Chooses the message in extract_public_skill_package: true is reported as a damaged package,
  // false as a failure to unpack.
  bool damaged = false;
  std::string reason;
};

// Writes the entry's data to `name` below `parent` through a temporary file renamed into place; an existing
// entry of that name is replaced only when it is a regular file.
std::expected<void, UnpackFailure> unpack_file(archive* reader, archive_entry* entry, int parent, std::string const& name, std::uint64_t size,
                   std::uint64_t& serial) {
  struct stat existing{};
  if (::fstatat(parent, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(existing.st_mode)) {
    return std::unexpected(UnpackFailure{false, fmt::format("{} 已存在且不是普通文件", name)});
  }
  // `serial` runs on through the whole extraction, so no two files share a temporary name, and
  // O_EXCL refuses one that already exists, for instance because an entry of the archive is called
  // that.
  auto const temporary = fmt::format(".orv-unpack-{}.tmp", serial++);
  UniqueFd file(::openat(parent, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file.valid()) return std::unexpected(UnpackFailure{false, last_os_error_text()});
  auto const discard = [&](std::string reason, bool damaged = false) {
    ::unlinkat(parent, temporary.c_str(), 0);
    return std::unexpected(UnpackFailure{damaged, std::move(reason)});
  };
  std::array<char, kChunk> buffer{};
  std::uint64_t written = 0;
  for (;;) {
    auto const got = archive_read_data(reader, buffer.data(), buffer.size());
    if (got < 0) return discard(archive_reason(reader), true);
    if (got == 0) break;
    written += static_cast<std::uint64_t>(got);
    // The caller applied its limits to the declared size, so data beyond it would be uncounted.
    if (written > size) return discard("entry data longer than its header", true);
    std::size_t offset = 0;
    while (offset < static_cast<std::size_t>(got)) {
      // write may take fewer bytes than offered, so the remainder is offered again from `offset`.
      auto const put = ::write(file.get(), buffer.data() + offset, static_cast<std::size_t>(got) - offset);
      if (put < 0) {
        if (errno == EINTR) continue;
        return discard(last_os_error_text());
      }
      offset += static_cast<std::size_t>(put);
    }
  }
  // Of the archive's mode only the owner's execute bit is applied; its owner and set-id bits never are.
  if (::fchmod(file.get(), skill_file_mode(static_cast<std::uint32_t>(archive_entry_perm(entry)))) != 0) {
    return discard(last_os_error_text());
  }
  // Set after the data, because each write would move the modification time again. UTIME_OMIT
  // leaves the access time alone.
  if (archive_entry_mtime_is_set(entry)) {
    struct timespec const times[2] = {{0, UTIME_OMIT},
                                      {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
    if (::futimens(file.get(), times) != 0) return discard(last_os_error_text());
  }
  file.reset();
  // Both names are in the same folder, so the finished file appears in one step and a partial one
  // is never seen under its real name.
  if (::renameat(parent, temporary.c_str(), parent, name.c_str()) != 0) return discard(last_os_error_text());
  return {};
}

}  // namespace

// Unpacks entry by entry in archive order and does not undo what is already written: after a
// failure `destination` may be partly filled, and install_public_skill removes it. Success also
// requires that the unpacked folder validates and bears `expected_name`.
Status extract_public_skill_package(fs::path const& package, fs::path const& destination,
                                    std::string_view expected_name) {
  // Names in pax headers are UTF-8 and the reader converts them to the locale's character set, which in a
  // process without one ("C") refuses every Chinese name: the names are read as UTF-8 whatever the locale.
  ThreadUtf8Locale const utf8_names;
  UniqueFd input(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.valid()) return fail(fmt::format("无法读取 Skill 下载包：{}", last_os_error_text()));
  UniqueFd target(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!target.valid()) return fail(fmt::format("解压 Skill 失败：{}", last_os_error_text()));

  ORV_TRY(archive_library_status());
  // Declared after `input`, so the reader is freed before the descriptor it reads from is closed.
  std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
  if (!reader) return fail("Skill 下载包无效：out of memory");
  // Only gzip and tar are switched on, so another container such as zip is not recognised.
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_fd(reader.get(), input.get(), kChunk) != ARCHIVE_OK) {
    return fail(fmt::format("Skill 下载包无效：{}", archive_reason(reader.get())));
  }

  std::uint64_t files = 0;
  std::uint64_t folders = 0;
  std::uint64_t total = 0;
  std::uint64_t serial = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int const status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // A retry or a warning is a header the reader could not read (a bad checksum, an unreadable field): what
    // it hands over is no entry, mostly one without a path.
    if (status != ARCHIVE_OK) return fail(fmt::format("Skill 下载包损坏：{}", archive_reason(reader.get())));

    char const* raw_path = archive_entry_pathname(entry);
    if (raw_path == nullptr) return fail("Skill 文件路径无效：条目没有可读的路径");
    std::string_view const path(raw_path);
    if (path.size() > kMaxEntryPathBytes) return fail("Skill 文件路径无效：路径过长");
    // Tested on the raw path, because split_relative would drop the leading slash and turn
    // "/etc/x" into "etc/x".
    if (path.starts_with('/')) return fail(std::string(kHostileEntry));
    std::vector<std::string> parts;
    // "./a//b" becomes "a" and "b". A ".." is refused even where it would stay inside the folder,
    // as in "a/../b".
    for (auto part : split_relative(path)) {
      if (part == "..") return fail(std::string(kHostileEntry));
      if (part != ".") parts.emplace_back(part);
    }
    auto const type = archive_entry_filetype(entry);
    // The type alone is not enough: a hard link can be reported as a regular file, so link targets
    // are asked for separately.
    if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) != nullptr ||
        archive_entry_symlink(entry) != nullptr || archive_entry_sparse_count(entry) > 0) {
      return fail(std::string(kHostileEntry));
    }
    std::uint64_t size = 0;
    if (type == AE_IFREG) {
      auto const declared = archive_entry_size(entry);
      // A negative size would turn into a huge number in the unsigned conversion below.
      if (declared < 0) return fail("Skill 下载包损坏：negative entry size");
      size = static_cast<std::uint64_t>(declared);
      if (size > kMaxPublicSkillFileBytes) {
        return fail(fmt::format("Skill 单个资源不能超过 {}KB", kMaxPublicSkillFileBytes / 1024));
      }
      ++files;
      // The saturating sum stays at the maximum instead of wrapping round to a small value that
      // would pass the limit.
      total = saturating_add(total, size);
      if (files > kMaxPublicSkillFiles || total > kMaxPublicSkillBytes) return fail(std::string(kUnpackTooLarge));
    } else if (++folders > kMaxPublicSkillFiles) {
      // Folders take no data but each costs a creation: bounded like files.
      return fail(std::string(kUnpackTooLarge));
    }
    // Placed after the limits, so repeated "./" entries still count as folders.
    if (parts.empty()) continue;  // the destination itself ("./")

    auto const unpack_failed = [](std::string const& reason) { return fail(fmt::format("解压 Skill 失败：{}", reason)); };
    int parent = target.get();
    UniqueFd held;
    // For the file "a/b/c.md" the folders "a" and "b" are entered and the last part is left for
    // unpack_file; for the folder "a/b/" every part is entered. Missing parents are created on the
    // way, so the archive need not list them.
    std::size_t const folder_parts = type == AE_IFDIR ? parts.size() : parts.size() - 1;
    for (std::size_t index = 0; index < folder_parts; ++index) {
      auto next = enter_folder(parent, parts[index]);
      if (!next) return unpack_failed(next.error());
      // Replaces the previous parent once its child is open, so one folder descriptor at most is
      // held besides the target.
      held = std::move(*next);
      parent = held.get();
    }
    if (type == AE_IFDIR) continue;
    if (auto unpacked = unpack_file(reader.get(), entry, parent, parts.back(), size, serial); !unpacked) {
      if (unpacked.error().damaged) return fail(fmt::format("Skill 下载包损坏：{}", unpacked.error().reason));
      return unpack_failed(unpacked.error().reason);
    }
  }
  // One flush for every file unpacked, before the caller swaps the folder in.
  if (::syncfs(target.get()) != 0) return fail(fmt::format("解压 Skill 失败：{}", last_os_error_text()));

  auto name = ORV_TRY(validate_skill_folder(destination));
  // The name found in the unpacked folder has to equal the requested one exactly, so a package
  // with a valid digest but another skill inside is still refused.
  if (name != expected_name) return fail("公开目录中的 Skill 名称与下载包不一致");
  return read_skill_manifest_text(destination, false);
}

}  // namespace orv
