/*
 * Turns the raw bytes of a reference file into UTF-8 text. Detection looks for a byte-order mark,
 * then for valid UTF-8, and hands the rest to the GBK decoder together with a warning; reading
 * from disk only puts a capped read in front of that. Both UTF-16 routes share one decoder and
 * differ in how an odd last byte ends. Windows-1252 is a separate entry point that detection never
 * picks.
 */
#include "workspace/reference_text.h"

#include "support/files.h"
#include "support/text.h"
#include "workspace/reference_limits.h"

namespace orv {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// `odd_byte` says what an odd last byte becomes: dropped (the text reader's own UTF-16) or U+FFFD (the
// Encoding Standard's decoder, reached through a byte-order mark).
std::string decode_utf16(std::string_view bytes, ByteOrder order, bool replace_odd_byte) {
  std::string out;
  // One 16-bit unit becomes at most three UTF-8 bytes, and a surrogate pair needs four for two
  // units.
  out.reserve(bytes.size() / 2 * 3);
  auto unit_at = [&](std::size_t i) -> char32_t {
    auto const a = static_cast<unsigned char>(bytes[i]);
    auto const b = static_cast<unsigned char>(bytes[i + 1]);
    return order == ByteOrder::kLittleEndian ? (a | b << 8) : (a << 8 | b);
  };
  std::size_t const pairs = bytes.size() / 2;
  for (std::size_t i = 0; i < pairs; ++i) {
    char32_t const unit = unit_at(i * 2);
    // The bound on i keeps the look-ahead inside the input. If the next unit is no low surrogate,
    // only this one is replaced and the next is decoded on its own.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < pairs) {
      char32_t const next = unit_at((i + 1) * 2);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? kReplacement : unit);
  }
  if (replace_odd_byte && bytes.size() % 2 != 0) append_utf8(out, kReplacement);
  return out;
}

constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

}  // namespace

std::string decode_utf16_text(std::string_view bytes, ByteOrder order) { return decode_utf16(bytes, order, false); }

std::string decode_gbk_text(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return utf8_lossy(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), ByteOrder::kLittleEndian, true);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), ByteOrder::kBigEndian, true);
  return decode_gb18030_lossy(bytes);
}

std::string decode_windows_1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char byte : bytes) {
    auto const b = static_cast<unsigned char>(byte);
    // The table starts at 0x80, so byte 0x93 reads entry 19, U+201C; bytes outside 0x80 to 0x9F
    // are their own code point.
    append_utf8(out, b >= 0x80 && b <= 0x9F ? kWindows1252High[b - 0x80] : b);
  }
  return out;
}

ReferenceText decode_reference_text(std::string_view bytes) {
  // FF and FE never occur in valid UTF-8, so without these two tests a marked UTF-16 file would
  // end in the GBK branch with a warning.
  if (bytes.starts_with("\xFF\xFE")) return {decode_utf16_text(bytes.substr(2), ByteOrder::kLittleEndian), {}};
  if (bytes.starts_with("\xFE\xFF")) return {decode_utf16_text(bytes.substr(2), ByteOrder::kBigEndian), {}};
  // The shortened view is also what the GBK branch receives, so malformed text behind a UTF-8 mark
  // is read as GBK there.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (is_valid_utf8(bytes)) return {std::string(bytes), {}};
  return {decode_gbk_text(bytes), std::string(kGbkFallbackWarning)};
}

Result<ReferenceText> read_reference_text(std::filesystem::path const& path) {
  // The size was checked before; the cap keeps a file that grows meanwhile from being read without bound.
  auto bytes = read_file_capped(path, reference_size_limit(path).bytes);
  if (!bytes) return fail("读取失败：" + bytes.error());
  return decode_reference_text(*bytes);
}

}  // namespace orv
