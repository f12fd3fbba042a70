#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.h"

namespace orv {

class AppHandle;

inline constexpr std::string_view kRecoveryReferencePrefix = "orvendale-recovery-image:";
inline constexpr std::string_view kRecoveryFolderName = "recovery-images";
inline constexpr std::size_t kRecoveryMaxItems = 9;
inline constexpr std::uint64_t kRecoveryMaxImageBytes = 10'485'760;
inline constexpr std::size_t kRecoveryMaxPayloadChars = 13'981'018;
inline constexpr std::uint64_t kRecoveryMaxCallBytes = 20'971'520;
inline constexpr std::chrono::seconds kRecoveryPruneAge{604'800};

// The file name a text refers to, or nothing when the text is not a recovery reference.
std::optional<std::string> parse_recovery_reference(std::string_view text);

struct RecoveryImageType {
  std::string_view media_type;
  std::string_view extension;
};
// From the name's extension (exact case): png, jpg or webp.
std::optional<RecoveryImageType> recovery_image_type(std::string_view file_name);

Result<std::filesystem::path> recovery_images_dir(AppHandle const& app);

// One image of a cache call after its checks: a reference passed through, or decoded bytes and their extension.
struct RecoveryImageBytes {
  std::vector<std::uint8_t> bytes;
  std::string extension;
};
using RecoveryCacheItem = std::variant<std::string, RecoveryImageBytes>;

// The checks and decoding of a cache call, done before any file work.
Result<std::vector<RecoveryCacheItem>> check_recovery_images(std::vector<std::string> const& images);

// Deletes the top-level entries other than folders (links as links) last written at least 7 days before `now`.
void prune_recovery_images(std::filesystem::path const& folder, std::chrono::system_clock::time_point now);

Result<std::vector<std::string>> cache_recovery_images_job(std::filesystem::path const& folder,
                                                           std::vector<RecoveryCacheItem> items);
Result<std::vector<std::string>> load_recovery_images_job(std::filesystem::path const& folder,
                                                          std::vector<std::string> const& references);
Status delete_recovery_files(std::filesystem::path const& folder, std::vector<std::string> const& references);

// The command bodies.
Result<std::vector<std::string>> cache_recovery_images(AppHandle const& app, std::vector<std::string> const& images);
Result<std::vector<std::string>> load_recovery_images(AppHandle const& app, std::vector<std::string> const& references);
Status delete_recovery_images(AppHandle const& app, std::vector<std::string> const& references);

}  // namespace orv
