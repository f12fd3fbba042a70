#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "media/video_source_state.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {


// The largest file that registers (2 GiB, inclusive) and the largest piece of one range read.
inline constexpr std::uint64_t kMaxVideoSourceBytes = 2'147'483'648ULL;
inline constexpr std::uint64_t kMaxVideoRangeReadBytes = 131'072;

inline constexpr std::string_view kVideoRegistryUnavailableText = "视频注册表不可用";
inline constexpr std::string_view kVideoTokenUnknownText = "视频访问已失效，请重新添加";

// The reply of register_video_source: the entry's values, then the loopback address that plays it.
struct VideoSourceInfo {
  std::string token;
  std::string name;
  std::string mime_type;
  std::uint64_t size = 0;
  std::uint64_t last_modified = 0;
  std::string playback_url;
};
OrderedJson to_json(VideoSourceInfo const& info);

// Checks the file once and registers it under a new token. Does not start the loopback endpoint
// (register_video_source does), so the checks are testable alone.
Result<VideoSourceInfo> register_video_file(std::filesystem::path const& path, VideoSourceState& state);
// Up to `length` (1..131,072) bytes from `offset`, bounded by the registered size.
Result<std::vector<std::uint8_t>> read_video_range(std::string_view token, std::uint64_t offset, std::uint64_t length,
                                                   VideoSourceState& state);
// Null whether or not the token was registered.
Status release_video_source_entry(std::string_view token, VideoSourceState& state);
// A copy of the entry, the caller's own.
Result<RegisteredVideo> lookup_video_source(std::string_view token, VideoSourceState& state);

// register_video_file, then the loopback endpoint (started on first use) for `playbackUrl`.
Result<VideoSourceInfo> register_video_source(std::filesystem::path const& path, VideoSourceState& state);

}  // namespace orv
