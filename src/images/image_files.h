#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace orv {

// The eight bytes every PNG file starts with.
inline constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

inline constexpr std::string_view kImageSavePathInvalidText = "图片保存路径无效";
inline constexpr std::string_view kImageSaveFolderText = "无法创建图片保存目录";
inline constexpr std::string_view kImageStagedWriteText = "无法写入图片临时文件";
inline constexpr std::string_view kImageSaveFailedText = "无法保存生成的图片";
inline constexpr std::string_view kImageCopyNoDestinationText = "未选择保存位置";
inline constexpr std::string_view kImageCopyFailedText = "无法保存图片，请检查目标位置权限";

// Keeps "-", ASCII digits and ASCII letters of `source` (case kept), at most 40 of them; "image" when none.
std::string image_name_slug(std::string_view source);
// slug + "-" + the first 16 hex digits of SHA-256(thread id, 0x00, slug) + ".png". The same thread and
// source always give the same name, so a thread's images are recognised by name alone.
std::string generated_image_file_name(std::string_view thread_id, std::string_view source);

// Writes the bytes to a ".image-<uuid>.tmp" sibling of the target and renames it over the target in one
// step, creating the target's missing folders first. A failure leaves the target as it was and removes
// the staged file.
Status save_generated_image(std::filesystem::path const& target, std::span<std::uint8_t const> bytes);

// The command "save_image_copy": the user's copy of an image the interface holds as a data URL.
Status save_image_copy(std::string_view image_data_url, std::string_view destination);

}  // namespace orv
