#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace orv {

// The plain text of a Word 97–2003 document (.doc), read without any other program: paragraphs as line feeds,
// table cells as tabs, field marks dropped (the field's instruction text stays). `warnings` is empty today;
// the caller takes it over as it is.
struct LegacyDocText {
  std::string text;
  std::vector<std::string> warnings;
};

Result<LegacyDocText> extract_legacy_doc_text(std::filesystem::path const& path);

// One stream of the document's compound file, read whole; the file is opened anew for each stream.
Result<std::string> read_doc_stream(std::filesystem::path const& path, std::string_view stream_path);

// The same extraction over any source of streams ("/WordDocument", "/0Table", "/1Table").
using DocStreamReader = std::function<Result<std::string>(std::string_view stream_path)>;
Result<LegacyDocText> extract_legacy_doc_text_from(DocStreamReader const& read_stream);

// Word's special characters in plain text: cell ends to tabs, line, page and paragraph breaks to line feeds,
// other controls (field marks among them) removed.
std::string decode_legacy_doc_chars(std::string_view text);

inline constexpr std::string_view kLegacyDocContainerText = "旧版 DOC 文件容器损坏或格式不受支持";
inline constexpr std::string_view kLegacyDocMissingStreamText = "旧版 DOC 缺少 WordDocument 文本流";
inline constexpr std::string_view kLegacyDocReadFailedText = "旧版 DOC 文本流读取失败";

}  // namespace orv
