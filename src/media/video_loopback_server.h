#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

namespace orv {

struct VideoSourceState;

// The registered videos over HTTP on 127.0.0.1 and an ephemeral port, for the web view's media player,
// which cannot play from a custom scheme. Answers only GET and HEAD on "/<token>", and only requests whose
// Host is its own address and port, so no other site reaches it through a name rebound to loopback.
// Requests run on the server's own threads.
class VideoLoopbackServer {
 public:
  // The state must outlive the server.
  static Result<std::unique_ptr<VideoLoopbackServer>> start(VideoSourceState& state);
  ~VideoLoopbackServer();
  VideoLoopbackServer(VideoLoopbackServer const&) = delete;
  VideoLoopbackServer& operator=(VideoLoopbackServer const&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>/<token>"
  std::string url_of(std::string_view token) const;

  struct Impl;

 private:
  explicit VideoLoopbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The loopback endpoint of the state, started on the first call.
Result<VideoLoopbackServer*> video_loopback_server(VideoSourceState& state);

}  // namespace orv
