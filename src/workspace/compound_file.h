#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// A reader of compound files (the structured storage container of Word 97–2003 and other old Office files):
// open a file, find a stream by its path, read it whole. Every sector number, chain and size taken from the
// file is checked against the file and the stream before use, so a damaged or hostile file gives an error,
// never a read outside the data.
enum class CompoundFileError {
  kContainer,      // not a compound file, or its structures are damaged (a loop, a sector past the end, ...)
  kMissingStream,  // no stream at that path
  kReadFailed,     // the operating system failed a read
};

class CompoundFile {
 public:
  // Where the container's bytes come from: a file read sector by sector, or bytes in memory.
  class Source {
   public:
    virtual ~Source() = default;
    virtual std::uint64_t size() const = 0;
    // Reads up to `length` bytes at `offset` (fewer only at the end of the data).
    virtual std::expected<std::string, CompoundFileError> read(std::uint64_t offset, std::size_t length) const = 0;
  };

  static std::expected<CompoundFile, CompoundFileError> open(std::filesystem::path const& path);
  // Over bytes in memory, which must outlive the reader.
  static std::expected<CompoundFile, CompoundFileError> open_bytes(std::string_view bytes);

  // A stream by its path from the root, "/WordDocument" or "/Storage/Stream"; names compare without regard to
  // ASCII letter case, as the format asks.
  std::expected<std::string, CompoundFileError> read_stream(std::string_view path) const;

  CompoundFile(CompoundFile&&) noexcept;
  CompoundFile& operator=(CompoundFile&&) noexcept;
  ~CompoundFile();

 private:
  struct Entry {
    std::u16string name;
    std::uint8_t type = 0;
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    std::uint32_t child = 0;
    std::uint32_t start = 0;
    std::uint64_t size = 0;
  };

  explicit CompoundFile(std::unique_ptr<Source> source);
  std::expected<void, CompoundFileError> load();
  std::expected<std::string, CompoundFileError> read_sector(std::uint32_t sector) const;
  // The sectors of a chain from `start`: exactly `count` of them, or (count unknown) up to its end.
  std::expected<std::vector<std::uint32_t>, CompoundFileError> chain(std::uint32_t start, std::uint64_t count,
                                                                     bool to_end) const;
  std::expected<std::string, CompoundFileError> read_regular(std::uint32_t start, std::uint64_t size) const;
  std::expected<std::string, CompoundFileError> read_mini(std::uint32_t start, std::uint64_t size) const;
  std::expected<std::uint32_t, CompoundFileError> find_child(std::uint32_t storage, std::string_view name) const;

  std::unique_ptr<Source> source_;
  std::uint32_t sector_shift_ = 9;
  std::uint64_t sector_count_ = 0;  // sectors that begin inside the file
  std::vector<std::uint32_t> fat_;
  std::vector<std::uint32_t> mini_fat_;
  std::vector<Entry> entries_;
  std::uint32_t first_mini_fat_ = 0;
  std::uint32_t mini_fat_sectors_ = 0;
};

}  // namespace orv
