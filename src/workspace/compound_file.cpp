/*
 * Reads named streams out of a compound file, a container laid out like a small file system with
 * sectors, allocation tables and a directory tree. Opening wraps a file or a byte buffer in a
 * source and loads the header, the FAT, the directory and the mini FAT, in that order, since each
 * step needs the ones before it. A stream lookup then walks the directory by name and follows a
 * sector chain, through the mini stream for small streams and through ordinary sectors for the
 * rest. Numbers taken from the container are checked before they index a table, and chains are
 * checked for loops.
 */
#include "workspace/compound_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/files.h"

namespace orv {
namespace {

// The highest number an ordinary sector can have; the values above it are markers such as
// kEndOfChain.
constexpr std::uint32_t kMaxRegularSector = 0xFFFFFFFA;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFreeSector = 0xFFFFFFFF;
// Marks an absent sibling or child in a directory entry, so it is compared with entry ids and not
// with sector numbers.
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;
constexpr std::size_t kHeaderSize = 512;
// These entries fill the rest of the header: they start at 0x4C (76), and 76 + 109 * 4 = 512.
constexpr std::size_t kHeaderDifatEntries = 109;
constexpr std::size_t kEntrySize = 128;
constexpr std::uint32_t kMiniSectorSize = 64;
constexpr std::uint64_t kMiniStreamCutoff = 4096;
constexpr std::uint8_t kTypeStorage = 1;
constexpr std::uint8_t kTypeStream = 2;
constexpr std::uint8_t kTypeRoot = 5;

std::unexpected<CompoundFileError> container_error() { return std::unexpected(CompoundFileError::kContainer); }

// Little-endian: the bytes FE FF give 0xFFFE. The casts to uint8_t come first because a plain char
// may be signed and would spread its sign into the upper bits. The caller must make sure that
// offset + 1 is within the view.
std::uint16_t u16_at(std::string_view bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[offset]) |
                                    static_cast<std::uint8_t>(bytes[offset + 1]) << 8);
}

std::uint32_t u32_at(std::string_view bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(u16_at(bytes, offset)) | static_cast<std::uint32_t>(u16_at(bytes, offset + 2)) << 16;
}

// Stops at `count` or at the last whole value, whichever comes first, so a short view yields fewer
// values and is not read past its end.
void append_u32s(std::vector<std::uint32_t>& out, std::string_view bytes, std::size_t count) {
  for (std::size_t i = 0; i < count && (i + 1) * 4 <= bytes.size(); ++i) out.push_back(u32_at(bytes, i * 4));
}

// Upper and lower case ASCII letters lie 32 apart; other units pass unchanged.
char16_t ascii_upper16(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// Names compare shorter first, then unit by unit upper-cased; only ASCII letters fold, which is all that the
// stream names looked up here need.
int compare_names(std::u16string const& a, std::u16string const& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t const x = ascii_upper16(a[i]);
    char16_t const y = ascii_upper16(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Reads by position from a descriptor it owns. The size is the one given at construction, so bytes
// added to the file later are not seen.
class FileSource final : public CompoundFile::Source {
 public:
  FileSource(UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  std::expected<std::string, CompoundFileError> read(std::uint64_t offset, std::size_t length) const override {
    // Tested before the subtraction below, which would wrap round for an offset past the end.
    if (offset >= size_) return std::string();
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
    std::string out(length, '\0');
    std::size_t done = 0;
    while (done < length) {
      // pread takes its own offset and leaves the descriptor's position alone; the loop is needed
      // because one call may return less than was asked for.
      ssize_t const n = ::pread(fd_.get(), out.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(CompoundFileError::kReadFailed);
      }
      if (n == 0) break;  // the file shrank under us: the caller sees a short sector
      done += static_cast<std::size_t>(n);
    }
    // Cuts off the zeros that were put in for bytes that never arrived, so the length tells the
    // caller how much was read.
    out.resize(done);
    return out;
  }

 private:
  UniqueFd fd_;
  std::uint64_t size_;
};

// Holds only a view: the bytes given to open_bytes must outlive the CompoundFile made from them.
class MemorySource final : public CompoundFile::Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::expected<std::string, CompoundFileError> read(std::uint64_t offset, std::size_t length) const override {
    if (offset >= bytes_.size()) return std::string();
    // substr shortens a length that runs past the end, so the last read may be short, as with
    // FileSource.
    return std::string(bytes_.substr(static_cast<std::size_t>(offset), length));
  }

 private:
  std::string_view bytes_;
};

}  // namespace

// Only stores the source. The read methods rely on what load() fills in, which is why open and
// open_bytes hand out the object only after load() has succeeded.
CompoundFile::CompoundFile(std::unique_ptr<Source> source) : source_(std::move(source)) {}
CompoundFile::CompoundFile(CompoundFile&&) noexcept = default;
CompoundFile& CompoundFile::operator=(CompoundFile&&) noexcept = default;
CompoundFile::~CompoundFile() = default;

std::expected<CompoundFile, CompoundFileError> CompoundFile::open(std::filesystem::path const& path) {
  // O_NONBLOCK: a FIFO put in the file's place does not hold the open; anything but a regular file is refused.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return container_error();
  struct stat info {};
  // Checked on the descriptor, so the kind and the size belong to the very file that will be read.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return container_error();
  CompoundFile file(std::make_unique<FileSource>(std::move(fd), static_cast<std::uint64_t>(info.st_size)));
  ORV_TRY(file.load());
  return file;
}

std::expected<CompoundFile, CompoundFileError> CompoundFile::open_bytes(std::string_view bytes) {
  CompoundFile file(std::make_unique<MemorySource>(bytes));
  ORV_TRY(file.load());
  return file;
}

std::expected<std::string, CompoundFileError> CompoundFile::read_sector(std::uint32_t sector) const {
  if (sector >= sector_count_) return container_error();
  std::size_t const sector_size = std::size_t{1} << sector_shift_;
  // The header takes up the whole first sector, hence the + 1: with 512-byte sectors, sector 2
  // starts at 3 * 512 = 1536. The number is widened before the shift because the offset can exceed
  // 32 bits.
  auto bytes = ORV_TRY(source_->read((static_cast<std::uint64_t>(sector) + 1) << sector_shift_, sector_size));
  bytes.resize(sector_size, '\0');  // a last sector cut short by the file's end reads as zeros
  return bytes;
}

// Follows the FAT from `start`, where the entry at a sector's number is the next sector. With
// `to_end` it runs to the end marker and `count` is ignored; otherwise it takes exactly `count`
// sectors and does not look at what follows the last. A count of 0 gives an empty list without
// examining `start`.
std::expected<std::vector<std::uint32_t>, CompoundFileError> CompoundFile::chain(std::uint32_t start,
                                                                                 std::uint64_t count,
                                                                                 bool to_end) const {
  std::vector<std::uint32_t> sectors;
  std::vector<bool> seen(fat_.size(), false);
  std::uint32_t sector = start;
  while (to_end ? sector != kEndOfChain : sectors.size() < count) {
    // A sector past the FAT or the file, a special value where a sector belongs, or one met twice (a loop).
    if (sector > kMaxRegularSector || sector >= fat_.size() || sector >= sector_count_ || seen[sector]) {
      return container_error();
    }
    // Marking visited sectors is what guarantees an end for a chain that loops back on itself,
    // since the end marker would never be met.
    seen[sector] = true;
    sectors.push_back(sector);
    sector = fat_[sector];
  }
  return sectors;
}

std::expected<void, CompoundFileError> CompoundFile::load() {
  auto header = ORV_TRY(source_->read(0, kHeaderSize));
  static constexpr unsigned char kSignature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  // The length is tested first, so the comparison and the fixed header offsets read below stay
  // within the 512 bytes.
  if (header.size() < kHeaderSize || std::memcmp(header.data(), kSignature, sizeof kSignature) != 0) {
    return container_error();
  }
  std::uint16_t const major = u16_at(header, 0x1A);
  sector_shift_ = u16_at(header, 0x1E);
  // Only two layouts are accepted: major version 3 with 512-byte sectors (shift 9) and version 4
  // with 4096-byte sectors (shift 12). The mini sector shift must be 6, which is the 64 bytes that
  // kMiniSectorSize assumes.
  if (u16_at(header, 0x1C) != 0xFFFE || u16_at(header, 0x20) != 6 ||
      !((major == 3 && sector_shift_ == 9) || (major == 4 && sector_shift_ == 12)) ||
      u32_at(header, 0x38) != kMiniStreamCutoff) {
    return container_error();
  }
  std::uint64_t const sector_size = std::uint64_t{1} << sector_shift_;
  std::uint64_t const file_size = source_->size();
  // Counts the sectors after the header, a partial last one included: 1300 bytes with 512-byte
  // sectors leave 788 after the header, which makes 2. A file no longer than one sector has none.
  sector_count_ = file_size > sector_size ? (file_size - sector_size + sector_size - 1) / sector_size : 0;

  // The FAT's sectors: the first 109 listed in the header, the rest in the DIFAT chain (each DIFAT sector
  // lists sector_size / 4 - 1 of them and ends with the next DIFAT sector).
  std::uint32_t const fat_sectors = u32_at(header, 0x2C);
  // A table cannot have more sectors than the file, so this bounds the loop and the reservation
  // below by the real file size.
  if (fat_sectors > sector_count_) return container_error();
  std::vector<std::uint32_t> fat_locations;
  append_u32s(fat_locations, std::string_view(header).substr(0x4C), std::min<std::size_t>(fat_sectors, kHeaderDifatEntries));
  std::uint32_t difat = u32_at(header, 0x44);
  std::uint32_t const difat_sectors = u32_at(header, 0x48);
  std::vector<bool> difat_seen;
  // With 512-byte sectors a DIFAT sector lists 127 locations, so 300 FAT sectors are found as 109
  // in the header, 127 in the first DIFAT sector and 64 in the second.
  for (std::uint32_t i = 0; fat_locations.size() < fat_sectors; ++i) {
    if (i >= difat_sectors || difat >= sector_count_) return container_error();
    if (difat_seen.empty()) difat_seen.assign(sector_count_, false);
    // The DIFAT links its sectors by itself, outside the FAT, so chain() cannot follow it and
    // loops have to be caught here.
    if (difat_seen[difat]) return container_error();
    difat_seen[difat] = true;
    auto sector = ORV_TRY(read_sector(difat));
    std::size_t const per_sector = sector_size / 4 - 1;
    append_u32s(fat_locations, sector, std::min<std::size_t>(per_sector, fat_sectors - fat_locations.size()));
    difat = u32_at(sector, per_sector * 4);
  }
  fat_.reserve(fat_locations.size() * (sector_size / 4));
  // The order of the locations matters: with 512-byte sectors the first one supplies the entries
  // for sectors 0 to 127, the second those for 128 to 255.
  for (std::uint32_t location : fat_locations) {
    auto sector = ORV_TRY(read_sector(location));
    append_u32s(fat_, sector, sector_size / 4);
  }

  // The directory: a chain of 128-byte entries; entry 0 is the root, whose stream is the mini stream.
  auto directory_sectors = ORV_TRY(chain(u32_at(header, 0x30), 0, true));
  for (std::uint32_t location : directory_sectors) {
    auto sector = ORV_TRY(read_sector(location));
    for (std::size_t offset = 0; offset + kEntrySize <= sector.size(); offset += kEntrySize) {
      std::string_view const raw = std::string_view(sector).substr(offset, kEntrySize);
      Entry entry;
      std::uint16_t const name_bytes = u16_at(raw, 64);
      entry.type = static_cast<std::uint8_t>(raw[66]);
      if (entry.type != 0) {
        if (name_bytes > 64 || name_bytes % 2 != 0) return container_error();
        // The stored length counts the closing zero unit, which is left out: "Root Entry" is
        // stored as 22 bytes and yields 10 units. Lengths of 0 and 2 both give an empty name.
        for (std::size_t i = 0; i + 2 < name_bytes; i += 2) entry.name.push_back(static_cast<char16_t>(u16_at(raw, i)));
      }
      entry.left = u32_at(raw, 68);
      entry.right = u32_at(raw, 72);
      entry.child = u32_at(raw, 76);
      entry.start = u32_at(raw, 116);
      entry.size = u32_at(raw, 120);
      // Version 3 files may hold garbage in the size's upper half; version 4 sizes are 64-bit.
      if (major == 4) entry.size |= static_cast<std::uint64_t>(u32_at(raw, 124)) << 32;
      // Unused entries (type 0) are kept too, because siblings and children refer to entries by
      // their position in this list.
      entries_.push_back(std::move(entry));
    }
  }
  // read_mini and find_child use entry 0 as the root without further checks, so a container
  // lacking it is refused here.
  if (entries_.empty() || entries_[0].type != kTypeRoot) return container_error();

  first_mini_fat_ = u32_at(header, 0x3C);
  mini_fat_sectors_ = u32_at(header, 0x40);
  if (mini_fat_sectors_ > sector_count_) return container_error();
  if (mini_fat_sectors_ > 0) {
    // The header gives the number of mini FAT sectors, so the chain is followed by count and not
    // to its end marker.
    auto mini_fat_chain = ORV_TRY(chain(first_mini_fat_, mini_fat_sectors_, false));
    for (std::uint32_t location : mini_fat_chain) {
      auto sector = ORV_TRY(read_sector(location));
      append_u32s(mini_fat_, sector, sector_size / 4);
    }
  }
  return {};
}

std::expected<std::string, CompoundFileError> CompoundFile::read_regular(std::uint32_t start,
                                                                         std::uint64_t size) const {
  std::uint64_t const sector_size = std::uint64_t{1} << sector_shift_;
  std::uint64_t const count = (size + sector_size - 1) / sector_size;
  // Has to come before the reservation, which would otherwise take its size straight from a
  // directory entry.
  if (count > sector_count_) return container_error();  // a size past anything the file can hold
  auto sectors = ORV_TRY(chain(start, count, false));
  std::string out;
  out.reserve(static_cast<std::size_t>(count * sector_size));
  for (std::uint32_t location : sectors) {
    auto sector = ORV_TRY(read_sector(location));
    out += sector;
  }
  // Whole sectors were appended, so the tail is cut: 1000 bytes in 512-byte sectors are read as 2
  // sectors, 1024 bytes, and shortened to 1000.
  out.resize(static_cast<std::size_t>(size));
  return out;
}

std::expected<std::string, CompoundFileError> CompoundFile::read_mini(std::uint32_t start,
                                                                      std::uint64_t size) const {
  Entry const& root = entries_[0];
  // Mini sectors are slices of the root entry's stream, which is itself stored in ordinary
  // sectors. It is read in full on each call.
  auto mini_stream = ORV_TRY(read_regular(root.start, root.size));
  // Rounded down, so a partial mini sector at the end cannot be used, whereas the count below is
  // rounded up: 130 bytes need 3 mini sectors.
  std::uint64_t const available = mini_stream.size() / kMiniSectorSize;
  std::uint64_t const count = (size + kMiniSectorSize - 1) / kMiniSectorSize;
  std::vector<bool> seen(mini_fat_.size(), false);
  std::string out;
  out.reserve(static_cast<std::size_t>(count * kMiniSectorSize));
  std::uint32_t sector = start;
  for (std::uint64_t i = 0; i < count; ++i) {
    // The sector must have an entry in the mini FAT and also lie within the mini stream, as the
    // two lengths come from different places in the file. A sector met twice is a loop.
    if (sector >= mini_fat_.size() || sector >= available || seen[sector]) return container_error();
    seen[sector] = true;
    out.append(mini_stream, static_cast<std::size_t>(sector) * kMiniSectorSize, kMiniSectorSize);
    sector = mini_fat_[sector];
  }
  out.resize(static_cast<std::size_t>(size));
  return out;
}

std::expected<std::uint32_t, CompoundFileError> CompoundFile::find_child(std::uint32_t storage,
                                                                         std::string_view name) const {
  std::u16string const wanted(name.begin(), name.end());
  // The children of a storage form a tree through their left and right siblings; walk it whole (the ordering
  // of a damaged file is not to be trusted) and stop at any entry met twice.
  std::vector<bool> seen(entries_.size(), false);
  std::vector<std::uint32_t> pending{entries_[storage].child};
  while (!pending.empty()) {
    std::uint32_t const id = pending.back();
    pending.pop_back();
    // An absent sibling is ordinary and has to be told apart before the range check, which would
    // take its value for damage.
    if (id == kNoStream) continue;
    if (id >= entries_.size() || seen[id]) return container_error();
    seen[id] = true;
    Entry const& entry = entries_[id];
    // Only equality counts, so the match does not depend on how the siblings are sorted. The
    // entry's type is left for read_stream to judge.
    if (entry.type != 0 && compare_names(entry.name, wanted) == 0) return id;
    pending.push_back(entry.left);
    pending.push_back(entry.right);
  }
  return std::unexpected(CompoundFileError::kMissingStream);
}

// Takes a path such as "Storage/Stream" from the root downwards; leading, repeated and trailing
// slashes are ignored. An empty path finds nothing, because the root itself is not a stream.
std::expected<std::string, CompoundFileError> CompoundFile::read_stream(std::string_view path) const {
  std::uint32_t current = 0;
  bool found_any = false;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    std::size_t const slash = path.find('/');
    std::string_view const name = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    // Only a storage can have a further component below it. The root passes without this test, as
    // its type is not kTypeStorage.
    if (found_any && entries_[current].type != kTypeStorage) return std::unexpected(CompoundFileError::kMissingStream);
    auto child = ORV_TRY(find_child(current, name));
    current = child;
    found_any = true;
  }
  Entry const& entry = entries_[current];
  if (!found_any || entry.type != kTypeStream) return std::unexpected(CompoundFileError::kMissingStream);
  // The size alone decides where the data lies: 4095 bytes are in the mini stream, 4096 in
  // ordinary sectors. The start number counts in a different table in each case, so the wrong
  // choice would read unrelated data.
  if (entry.size < kMiniStreamCutoff) return read_mini(entry.start, entry.size);
  return read_regular(entry.start, entry.size);
}

}  // namespace orv
