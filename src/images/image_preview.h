#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace orv {

inline constexpr std::uint64_t kImagePreviewMaxBytes = 10'485'760;
inline constexpr std::uint64_t kImagePreviewMaxPixels = 40'000'000;

inline constexpr std::string_view kImagePreviewOpenText = "图片预览不可用";
inline constexpr std::string_view kImagePreviewFileReadText = "图片读取失败";
inline constexpr std::string_view kImagePreviewTooLargeText = "图片超过预览大小限制";
inline constexpr std::string_view kImageFormatUnknownText = "图片格式不可用";
inline constexpr std::string_view kImageFormatNotPreviewableText = "图片格式暂不支持预览";
inline constexpr std::string_view kImagePreviewBrokenText = "图片已损坏";
inline constexpr std::string_view kImagePreviewPixelsText = "图片尺寸超过预览限制";

struct ImageDimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The picture size from the header of a PNG, JPEG or WebP image (never its pixels); nothing when the header is
// damaged.
std::optional<ImageDimensions> png_dimensions(std::string_view bytes);
std::optional<ImageDimensions> jpeg_dimensions(std::string_view bytes);
std::optional<ImageDimensions> webp_dimensions(std::string_view bytes);

// Any PNG, JPEG or WebP file of at most 10 MiB and 40 megapixels as a data URL, its kind told by its content.
Result<std::string> load_image_preview(std::filesystem::path const& path);
// The same checks over bytes already read (at most kImagePreviewMaxBytes + 1 of them).
Result<std::string> image_preview_data_url(std::string_view bytes);

}  // namespace orv
