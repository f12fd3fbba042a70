#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace orv {

enum class ByteOrder { kLittleEndian, kBigEndian };

// UTF-16 in pairs of bytes; an odd last byte is dropped and an unpaired surrogate becomes U+FFFD.
std::string decode_utf16_text(std::string_view bytes, ByteOrder order);

// The Encoding Standard's decode with GBK as the fallback: a byte-order mark (UTF-8, UTF-16LE, UTF-16BE)
// chooses that encoding and is removed; otherwise GBK, read by the GB18030 decoder (its superset). Malformed
// sequences become U+FFFD.
std::string decode_gbk_text(std::string_view bytes);

// Windows-1252, the 8-bit text of a compressed Word piece (0x80–0x9F hold quotes, dashes and the like; the five
// unassigned bytes map to the C1 controls of the same value).
std::string decode_windows_1252(std::string_view bytes);

inline constexpr std::string_view kGbkFallbackWarning = "文件不是 UTF-8，已按 GBK 兼容模式读取";

struct ReferenceText {
  std::string text;
  std::optional<std::string> warning;
};

// A text file's content: UTF-16 by its byte-order mark, UTF-8 (a leading mark dropped), else the GBK decode
// with kGbkFallbackWarning.
ReferenceText decode_reference_text(std::string_view bytes);
// The same over a file read whole; a read failure is "读取失败：" and the system's text.
Result<ReferenceText> read_reference_text(std::filesystem::path const& path);

}  // namespace orv
