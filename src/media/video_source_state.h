#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "support/guarded.h"

namespace orv {

class VideoLoopbackServer;

// One registered local video, as registration found it; later changes to the file are not picked up.
struct RegisteredVideo {
  std::filesystem::path path;  // canonical
  std::string name;            // final component of the canonical path
  std::string mime_type;       // "video/mp4", "video/quicktime" or "video/webm"
  std::uint64_t size = 0;
  std::uint64_t last_modified = 0;  // ms since the Unix epoch; 0 before it
};

// The registered local videos by their unguessable token (UUID v4), and the loopback endpoint that plays
// them. Entries leave only by release; nothing survives the process.
struct VideoSourceState {
  VideoSourceState();
  ~VideoSourceState();
  VideoSourceState(VideoSourceState const&) = delete;
  VideoSourceState& operator=(VideoSourceState const&) = delete;

  Guarded<std::unordered_map<std::string, RegisteredVideo>> entries;

  // Started with the first registration; declared last so that it stops before the map goes.
  std::mutex server_mutex;
  std::unique_ptr<VideoLoopbackServer> server;
};

}  // namespace orv
