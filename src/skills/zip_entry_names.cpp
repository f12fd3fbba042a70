/*
 * Reads entry names straight from a ZIP archive's central directory and turns the stored bytes
 * into text. find_directory locates the directory from the archive's tail,
 * read_zip_directory_names checks that place against the archive size and walks the records, and
 * each record yields its raw bytes, its UTF-8 flag and a verified Unicode Path name. The two name
 * functions then work on such a record alone, without the archive. Lengths and offsets come from
 * the archive itself, so they are checked against the bytes at hand before they are used.
 */
#include "skills/zip_entry_names.h"

#include <unicode/ucnv.h>
#include <zlib.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "support/text.h"

namespace orv {

namespace {

// Signatures are written as u32 reads them, lowest byte first: 0x06054b50 is stored as the bytes
// 50 4B 05 06.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kDirectorySignature = 0x02014b50;
// These sizes cover only the fixed part of each structure; names, extra fields and comments follow
// it.
constexpr std::size_t kEndBytes = 22;
constexpr std::size_t kZip64EndBytes = 56;
constexpr std::size_t kZip64LocatorBytes = 20;
constexpr std::size_t kDirectoryRecordBytes = 46;
constexpr std::size_t kMaxCommentBytes = 65535;
constexpr std::uint16_t kUtf8Flag = 0x0800;
constexpr std::uint16_t kUnicodePathField = 0x7075;

// The readers do no bounds check, so the caller must know that all the bytes exist. Going through
// unsigned char keeps a byte of 0x80 or more from sign-extending into the upper bits. Bytes 34 12
// give 0x1234.
std::uint16_t u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}
std::uint32_t u32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(u16(bytes, at)) | (static_cast<std::uint32_t>(u16(bytes, at + 2)) << 16);
}
std::uint64_t u64(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint64_t>(u32(bytes, at)) | (static_cast<std::uint64_t>(u32(bytes, at + 4)) << 32);
}

// Holds what the end record declares; the values are not compared with the archive until
// read_zip_directory_names does so.
struct DirectoryPlace {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t entries = 0;
};

// The end record closest to the end of the archive whose comment reaches no further than the archive.
Result<DirectoryPlace> find_directory(std::uint64_t archive_size, ZipReadAt const& read_at) {
  if (archive_size < kEndBytes) return fail("no end of central directory");
  // The end record can start at most 22 + 65535 = 65557 bytes before the end, so one read of that
  // tail, or of the whole of a smaller archive, covers every possible position.
  auto const tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(archive_size, kEndBytes + kMaxCommentBytes));
  auto const tail_offset = archive_size - tail_size;
  auto const tail = ORV_TRY(read_at(tail_offset, tail_size));
  if (tail.size() != tail_size) return fail("archive shorter than its size");
  // The decrement in the condition makes the first position tried tail_size - 22 and the last 0.
  // For a 22-byte archive, at starts as 1 and the body runs once with 0.
  for (std::size_t at = tail_size - kEndBytes + 1; at-- > 0;) {
    if (u32(tail, at) != kEndSignature || at + kEndBytes + u16(tail, at + 20) > tail_size) continue;
    DirectoryPlace place{u32(tail, at + 16), u32(tail, at + 12), u16(tail, at + 10)};
    // A field filled with ones means that the real value did not fit and stands in the ZIP64 end
    // record. One such field is enough to take all three values from there.
    bool const zip64 = place.entries == 0xFFFF || place.size == 0xFFFFFFFF || place.offset == 0xFFFFFFFF;
    if (!zip64) return place;
    auto const end_offset = tail_offset + at;
    if (end_offset < kZip64LocatorBytes) return fail("ZIP64 locator missing");
    // The locator sits directly before the ordinary end record and holds the offset of the ZIP64
    // end record at byte 8.
    auto const locator = ORV_TRY(read_at(end_offset - kZip64LocatorBytes, kZip64LocatorBytes));
    if (locator.size() != kZip64LocatorBytes || u32(locator, 0) != kZip64LocatorSignature) {
      return fail("ZIP64 locator missing");
    }
    auto const record_offset = u64(locator, 8);
    // Comparing the remaining length avoids the sum record_offset + 56, which could wrap for a
    // huge 64-bit offset.
    if (record_offset > archive_size || archive_size - record_offset < kZip64EndBytes) {
      return fail("ZIP64 end record out of range");
    }
    auto const record = ORV_TRY(read_at(record_offset, kZip64EndBytes));
    if (record.size() != kZip64EndBytes || u32(record, 0) != kZip64EndSignature) return fail("ZIP64 end record missing");
    return DirectoryPlace{u64(record, 48), u64(record, 40), u64(record, 32)};
  }
  return fail("no end of central directory");
}

// The name of the extra fields' Unicode Path field when it is version 1, carries the CRC-32 of `raw` and is
// UTF-8 (the reader then hands it over in place of the stored bytes).
std::optional<std::string> unicode_path_field(std::string_view extra, std::string_view raw) {
  // Each extra field is a two-byte id, a two-byte size and that many bytes of data. Fewer than
  // four bytes left over, or a size that runs past the end, ends the search with no name.
  while (extra.size() >= 4) {
    std::uint16_t const id = u16(extra, 0);
    std::size_t const size = u16(extra, 2);
    if (extra.size() - 4 < size) return std::nullopt;
    auto const data = extra.substr(4, size);
    // The checksum ties the field to the stored name: if a tool renamed the entry but left the old
    // field in place, the CRC differs and the search moves on. A field that matches but is not
    // UTF-8 ends the search instead.
    if (id == kUnicodePathField && data.size() >= 5 && static_cast<unsigned char>(data[0]) == 1 &&
        u32(data, 1) == ::crc32(0, reinterpret_cast<Bytef const*>(raw.data()), static_cast<uInt>(raw.size()))) {
      auto const text = data.substr(5);
      if (is_valid_utf8(text)) return std::string(text);
      return std::nullopt;
    }
    extra.remove_prefix(4 + size);
  }
  return std::nullopt;
}

}  // namespace

std::string zip_reader_raw_name(ZipDirectoryName const& name) {
  std::string out = name.unicode_path.value_or(name.raw);
  std::ranges::replace(out, '\0', ' ');
  return out;
}

Result<std::vector<ZipDirectoryName>> read_zip_directory_names(std::uint64_t archive_size, ZipReadAt const& read_at) {
  auto const place = ORV_TRY(find_directory(archive_size, read_at));
  // Written as a subtraction so that offset + size cannot overflow; the first test keeps the
  // subtraction from wrapping.
  if (place.offset > archive_size || place.size > archive_size - place.offset) {
    return fail("central directory out of range");
  }
  // Each record takes at least 46 bytes, so a 100-byte directory can hold two at most. This also
  // bounds the reserve below by the directory's real size rather than by a declared count.
  if (place.entries > place.size / kDirectoryRecordBytes) return fail("central directory too small for its entries");
  auto const directory = ORV_TRY(read_at(place.offset, static_cast<std::size_t>(place.size)));
  if (directory.size() != place.size) return fail("archive shorter than its size");

  std::vector<ZipDirectoryName> names;
  names.reserve(static_cast<std::size_t>(place.entries));
  std::size_t at = 0;
  for (std::uint64_t index = 0; index < place.entries; ++index) {
    // The subtraction cannot wrap, because at grows only by record lengths already found to fit.
    if (directory.size() - at < kDirectoryRecordBytes || u32(directory, at) != kDirectorySignature) {
      return fail("damaged central directory record");
    }
    // The lengths of name, extra fields and comment stand at bytes 28, 30 and 32. An 8-byte name
    // with neither of the others makes a record of 46 + 8 = 54 bytes.
    std::size_t const name_length = u16(directory, at + 28);
    std::size_t const record_length =
        kDirectoryRecordBytes + name_length + u16(directory, at + 30) + u16(directory, at + 32);
    if (directory.size() - at < record_length) return fail("damaged central directory record");
    ZipDirectoryName name{directory.substr(at + kDirectoryRecordBytes, name_length),
                          (u16(directory, at + 8) & kUtf8Flag) != 0, std::nullopt};
    name.unicode_path = unicode_path_field(
        std::string_view(directory).substr(at + kDirectoryRecordBytes + name_length, u16(directory, at + 30)), name.raw);
    names.push_back(std::move(name));
    at += record_length;
  }
  return names;
}

Result<std::vector<ZipDirectoryName>> read_zip_directory_names(std::span<std::uint8_t const> archive) {
  // The lambda holds only a view, so the archive's bytes must stay alive during the call. A range
  // past the end yields a short string, not a failure; the size comparisons after each read turn
  // that into an error.
  return read_zip_directory_names(archive.size(), [archive](std::uint64_t offset, std::size_t length) -> Result<std::string> {
    if (offset > archive.size()) return std::string();
    auto const available = std::min<std::uint64_t>(length, archive.size() - offset);
    return std::string(reinterpret_cast<char const*>(archive.data() + offset), static_cast<std::size_t>(available));
  });
}

namespace {

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// The bytes decoded strictly from the code page `charset`: any byte sequence it does not map fails.
std::optional<std::string> decode_code_page(std::string_view bytes, char const* charset) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(charset, &status));
  if (U_FAILURE(status)) return std::nullopt;
  // ICU by default replaces unmappable bytes with a substitute character and reports success.
  // Stopping makes them an error, which is what lets decode_zip_entry_name go on to the next code
  // page.
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // Every code page here makes at most one UTF-16 unit of each byte.
  std::u16string wide(bytes.size() + 1, u'\0');
  auto const units = ucnv_toUChars(converter.get(), wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                                   static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  // One UTF-16 unit becomes at most three UTF-8 bytes, plus one byte for the terminator. The GBK
  // bytes D6 D0 decode to one unit, U+4E2D, so the buffer has 4 bytes and 3 are kept.
  std::string out(static_cast<std::size_t>(units) * 3 + 1, '\0');
  int32_t length = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, wide.data(), units, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace

std::optional<std::string> decode_zip_entry_name(ZipDirectoryName const& name) {
  if (name.unicode_path) return name.unicode_path;
  if (is_valid_utf8(name.raw)) return name.raw;
  if (name.utf8_flag) return std::nullopt;
  // GBK must come first: CP437 gives a character to single bytes of 0x80 and above, so it would
  // accept GBK names and turn them into symbols.
  if (auto gbk = decode_code_page(name.raw, "GBK")) return gbk;
  return decode_code_page(name.raw, "ibm-437");
}

}  // namespace orv
