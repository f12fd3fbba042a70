#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace orv {

class AppHandle;

inline constexpr std::string_view kImageThreadIdInvalidText = "图片任务标识无效";
inline constexpr std::string_view kImageListingJobFailedPrefix = "生成图片索引读取异常：";
inline constexpr std::string_view kImagePreviewDirUnavailableText = "图片预览目录不可用";
inline constexpr std::string_view kImagePreviewJobFailedText = "图片预览读取失败";
inline constexpr std::string_view kImagePreviewMissingText = "图片预览文件不存在或已被清理";
inline constexpr std::string_view kImagePreviewUnavailableText = "图片预览文件不可用";
inline constexpr std::string_view kImagePreviewDamagedText = "图片预览文件已损坏";
inline constexpr std::string_view kImagePreviewReadText = "无法读取图片预览";
inline constexpr std::string_view kThreadImagesDeleteText = "无法删除任务生成图片";

// Entries examined by one listing or deletion walk, and paths in one listing.
inline constexpr std::size_t kGeneratedImageEntryCap = 1000;
inline constexpr std::size_t kGeneratedImageListingMax = 50;

// The generated-images folder (canonical when it exists), or nothing when the application data folder cannot
// be resolved: an empty root would contain every path.
std::optional<std::filesystem::path> generated_images_dir(AppHandle const& app);
// The folder as the listing and the preview use it: not canonicalised.
Result<std::filesystem::path> generated_image_preview_dir(AppHandle const& app);

// Whether the entry's name is that of an image the thread generated: slug-<16 hex>.png, recomputed from the
// slug, or from the raw prefix (and "host:" + the rest for a prefix beginning with "host").
bool generated_image_belongs_to_thread(std::filesystem::path const& folder, std::filesystem::path const& entry,
                                       std::string_view thread_id);

// The thread's regular PNG files (links never), the newest `kGeneratedImageListingMax` of them, oldest first.
// A missing folder gives an empty list.
std::vector<std::string> list_generated_images_job(std::filesystem::path const& folder, std::string_view thread_id,
                                                   std::size_t entry_cap = kGeneratedImageEntryCap);
// One generated image as a PNG data URL, after the checks that keep the read inside the folder.
Result<std::string> load_generated_image_preview(std::filesystem::path const& folder, std::filesystem::path const& path);
// Removes the thread's files (no content check; folders and links stay); the count removed.
Result<std::size_t> delete_thread_generated_images_job(std::filesystem::path const& folder, std::string_view thread_id,
                                                       std::size_t entry_cap = kGeneratedImageEntryCap);

// The command bodies; each runs its file work as one blocking job.
Result<std::vector<std::string>> list_generated_images(AppHandle const& app, std::string_view thread_id);
Result<std::string> load_generated_image(AppHandle const& app, std::string_view path);

// Lets the session deletion remove a thread's generated images.
void manage_thread_image_cleanup(AppHandle& app);

}  // namespace orv
