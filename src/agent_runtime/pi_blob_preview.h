#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace orv {


// Session images live in the agent home's blob folder, each named by the SHA-256 of its content, and
// sessions refer to them as "blob:sha256:" + 64 hexadecimal digits. The core only reads this folder.
inline constexpr std::string_view kAgentHomeFolderName = "omp-home";
inline constexpr std::string_view kBlobFolderName = "blobs";
inline constexpr std::string_view kBlobReferencePrefix = "blob:sha256:";
inline constexpr std::uint64_t kMaxBlobImageBytes = 10 * 1024 * 1024;

inline constexpr std::string_view kBlobJobFailedText = "图片预览读取失败";
inline constexpr std::string_view kBlobReferenceInvalidText = "图片引用格式无效";
inline constexpr std::string_view kBlobFolderUnavailableText = "图片目录不可用";
inline constexpr std::string_view kBlobMissingText = "图片文件不存在或已被清理";
inline constexpr std::string_view kBlobEntryUnusableText = "图片文件不可用";
inline constexpr std::string_view kBlobOutsideFolderText = "图片路径越界";
inline constexpr std::string_view kBlobUnreadableText = "无法读取图片文件";
inline constexpr std::string_view kBlobSizeInvalidText = "图片大小无效";
inline constexpr std::string_view kBlobDigestMismatchText = "图片校验失败";
inline constexpr std::string_view kBlobFormatUnsupportedText = "图片格式不支持";

// {app data}/omp-home/blobs
std::filesystem::path pi_blob_folder(std::filesystem::path const& app_data_dir);

// "image/png", "image/jpeg" or "image/webp", told by the leading bytes alone.
std::optional<std::string_view> sniff_blob_image_type(std::string_view content);

// The referenced image as a data URL ("data:<type>;base64,<content>"), or one of the texts above. Reads only
// a regular file of the blob folder named by the digest (bare, or with .png, .jpg, .jpeg, .webp, tried in
// that order), never a link, and only when its content still matches the digest. The size is checked on the
// opened file, so an oversized file is refused without being read.
Result<std::string> read_pi_blob_image(std::filesystem::path const& blob_folder, std::string_view reference);

// Runs read_pi_blob_image on the blocking pool and waits for it (call it from a worker): a job that ends
// abnormally answers kBlobJobFailedText.
Result<std::string> load_pi_blob_image(std::filesystem::path const& app_data_dir, std::string_view reference);

}  // namespace orv
