#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace orv {

// The largest reference file accepted for import or reading, by extension: presentations may be large, every
// other document (and a name without an extension) much less so.
struct ReferenceSizeLimit {
  std::uint64_t bytes = 0;
  std::string_view label;
};

inline constexpr std::uint64_t kReferenceSizeLimitPresentation = 734'003'200;  // 700 MiB
inline constexpr std::uint64_t kReferenceSizeLimitDefault = 104'857'600;       // 100 MiB

// From the path's extension, ASCII-lower-cased; never fails.
ReferenceSizeLimit reference_size_limit(std::filesystem::path const& path);

}  // namespace orv
