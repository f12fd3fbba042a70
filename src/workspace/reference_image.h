#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"
#include "workspace/reference_image_codecs.h"

namespace orv {

inline constexpr std::uint64_t kReferenceImageMaxInputBytes = 52'428'800;   // 50 MiB
inline constexpr std::uint64_t kReferenceImageMaxPixels = 40'000'000;
inline constexpr std::uint64_t kReferenceImagePassthroughBytes = 2'097'152;  // 2 MiB
inline constexpr std::uint64_t kReferenceImageMaxOutputBytes = 10'485'760;   // 10 MiB
inline constexpr std::uint32_t kReferenceImagePngSideLimit = 3072;
inline constexpr std::uint32_t kReferenceImageSideLimit = 2048;
inline constexpr int kReferenceImageMaxAttempts = 6;
inline constexpr int kReferenceImageJpegQuality = 85;

struct OptimizedImage {
  std::string bytes;
  std::string mime;
};

// Re-encodes an image that is too large to send as it is: scaled to fit the side limit (3072 for a PNG source,
// else 2048) and smaller targets after that, each attempt from the picture as first decoded; lossless WebP for
// a PNG source or a picture with alpha, else JPEG at quality 85. Fails when no attempt fits `max_output_bytes`.
Result<OptimizedImage> optimize_reference_image(std::string_view bytes, ReferenceImageFormat format, bool png_source,
                                                std::uint64_t max_output_bytes = kReferenceImageMaxOutputBytes);

// What an image reference sends to the interface: a data URL, or nothing and the reason in a warning.
struct PreparedImage {
  std::optional<std::string> data_url;
  std::optional<std::string> warning;
};

// Fails only when the file cannot be read ("读取图片失败：..."); every problem of its content is a warning.
Result<PreparedImage> prepare_image_reference(std::filesystem::path const& path,
                                              std::uint64_t max_output_bytes = kReferenceImageMaxOutputBytes);

}  // namespace orv
