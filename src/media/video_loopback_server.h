#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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

// The largest request head the endpoint reads (request line, header lines and the blank line).
inline constexpr std::size_t kLoopbackMaxHeadBytes = 8192;
inline constexpr std::size_t kLoopbackMaxHeaderLines = 100;

// One request head as the endpoint reads it. Header names are matched in any case; of a repeated Range
// the first counts.
struct LoopbackRequestHead {
  std::string method;
  std::string target;  // path and query, as sent
  std::optional<std::string> host;
  std::optional<std::string> range;
  bool keep_alive = true;  // false for "Connection: close" and for HTTP/1.0 without "keep-alive"
  bool has_body = false;   // a Content-Length other than 0, or a Transfer-Encoding
};

// The length of the head at the start of `buffer`, blank line included; 0 while it is incomplete. A line
// ends with CRLF or a bare LF.
std::size_t loopback_head_length(std::string_view buffer);
// Parses one whole head (as loopback_head_length delimits it). Nothing for a malformed head: a request line
// other than "<method> <target starting with /> HTTP/1.0|1.1", a header line without a name and colon,
// a folded line, a control character in a value, more than kLoopbackMaxHeaderLines header lines, two Host
// headers or an unreadable Content-Length.
std::optional<LoopbackRequestHead> parse_loopback_request_head(std::string_view head);

// The loopback endpoint of the state, started on the first call.
Result<VideoLoopbackServer*> video_loopback_server(VideoSourceState& state);

}  // namespace orv
