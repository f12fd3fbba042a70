#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace orv {

// One entry name as the archive's central directory stores it. The archive reader hands names over decoded
// (guessing CP437 for anything that is not UTF-8) and with every NUL turned into a space, so the checks that
// depend on the stored bytes read them here.
struct ZipDirectoryName {
  std::string raw;         // the stored bytes, NULs included
  bool utf8_flag = false;  // general-purpose bit 11: the name is declared UTF-8
  // The name of an Info-ZIP Unicode Path field (0x7075) that belongs to these bytes (version 1, the CRC-32
  // of the stored name) and is UTF-8: archivers on Windows add it beside a name in the local code page.
  std::optional<std::string> unicode_path;
};

// Reads `length` bytes at `offset` of the archive; fails with the system's text.
using ZipReadAt = std::function<Result<std::string>(std::uint64_t offset, std::size_t length)>;

// The name the archive reader hands over as the entry's raw name: the Unicode Path field's, else the stored
// bytes, each NUL made a space.
std::string zip_reader_raw_name(ZipDirectoryName const& name);

// The names of every central directory record, in directory order (the order in which the archive reader
// numbers the entries), ZIP64 archives included. Reads no more than the end records and the directory itself,
// never past `archive_size`. Fails with a short English reason for a directory that cannot be found or does
// not hold what its end record declares.
Result<std::vector<ZipDirectoryName>> read_zip_directory_names(std::uint64_t archive_size, ZipReadAt const& read_at);
// The same over an archive held in memory.
Result<std::vector<ZipDirectoryName>> read_zip_directory_names(std::span<std::uint8_t const> archive);

// The name as UTF-8 text: the Unicode Path field's name when there is one; else the stored bytes when they
// are valid UTF-8; otherwise, unless the name is declared UTF-8, the bytes decoded as GBK (archives made on
// Chinese Windows), then as CP437 (the format's original encoding). Nothing for a declared UTF-8 name that is
// not UTF-8 and for bytes neither code page maps.
std::optional<std::string> decode_zip_entry_name(ZipDirectoryName const& name);

}  // namespace orv
