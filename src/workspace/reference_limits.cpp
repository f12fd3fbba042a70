/*
 * Picks a size cap and its display label from the file name alone; the file itself is never
 * touched.
 */
#include "workspace/reference_limits.h"

#include <array>
#include <string>

#include "support/text.h"

namespace orv {

ReferenceSizeLimit reference_size_limit(std::filesystem::path const& path) {
  static constexpr std::array<std::string_view, 7> kPresentationExtensions = {"ppt",  "pptx", "pptm", "ppsx",
                                                                              "ppsm", "potx", "potm"};
  std::string extension = path.extension().string();
  // extension() keeps the leading dot, which the table entries lack: "Deck.PPTX" gives ".PPTX",
  // then "PPTX", and matches as "pptx".
  if (!extension.empty()) extension.erase(0, 1);
  if (!extension.empty() && is_valid_utf8(extension)) {
    std::string const lowered = ascii_lowercase(extension);
    for (std::string_view candidate : kPresentationExtensions) {
      if (lowered == candidate) return {kReferenceSizeLimitPresentation, "700MB"};
    }
  }
  return {kReferenceSizeLimitDefault, "100MB"};
}

}  // namespace orv
