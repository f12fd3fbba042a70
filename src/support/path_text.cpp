/*
 * Gives the display text of a path and removes verbatim prefixes by comparing its text.
 */
#include "support/path_text.h"

#include <string_view>

#include "support/text.h"

namespace orv {

std::string path_text(std::filesystem::path const& path) { return utf8_lossy(path.native()); }

std::filesystem::path strip_verbatim_prefix(std::filesystem::path path) {
  std::string const& text = path.native();
  constexpr std::string_view kVerbatimUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatim = "\\\\?\\";
  // Tested first because the shorter prefix matches these paths too and would leave UNC\srv\x
  // instead of \\srv\x.
  if (text.size() >= kVerbatimUnc.size() && text.starts_with(kVerbatimUnc)) {
    return std::filesystem::path("\\\\" + text.substr(kVerbatimUnc.size()));
  }
  if (text.size() >= kVerbatim.size() && text.starts_with(kVerbatim)) {
    return std::filesystem::path(text.substr(kVerbatim.size()));
  }
  return path;
}

}  // namespace orv
