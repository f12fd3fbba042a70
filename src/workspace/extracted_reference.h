#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace orv {

// The readable text of one reference file, as the interface receives it from `extract_reference_text`. Both
// extractors fill it: the parser script (Office Open XML, PDF, delimited tables) and the local extractor
// (plain text, legacy Word, images, notices).
struct ExtractedReference {
  std::string path;  // the `path` argument exactly as received
  std::string kind;  // the parser's extension, or "text", "doc", "image", "legacy-office"
  std::string text;
  bool truncated = false;
  std::vector<std::string> warnings;
  std::optional<std::string> image_data_url;
};

// The text cap of both extractors (Unicode scalar values) and what follows a cut text.
inline constexpr std::size_t kReferenceTextMaxChars = 1'000'000;
inline constexpr std::string_view kReferenceTruncationMarker = "\n…[truncated]";

// The reply: path, kind, text, truncated, warnings, imageDataUrl, in that order, all always present.
OrderedJson extracted_reference_json(ExtractedReference const& reference);

// The local extractor, given the `workspace` and `path` arguments exactly as the command received them.
Result<ExtractedReference> extract_local_reference_text(std::string const& workspace, std::string const& path);

}  // namespace orv
