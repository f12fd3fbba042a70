#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/uri_scheme.h"
#include "media/video_source_state.h"
#include "support/files.h"

namespace orv {

// One reply carries at most this many bytes of a video; players ask again for the next piece.
inline constexpr std::uint64_t kMaxVideoReplyBytes = 1'048'576;

struct VideoResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
  std::string body;
};

// Serves one request for a registered video: the token is the path without its query and without leading
// and trailing "/"; HEAD answers the size, every other method one byte range (the first MiB without a
// usable Range header). `range` is the request's Range header, if any.
// The bytes of a 206 reply that the caller sends itself: the file as opened for the reply, and the range.
struct VideoBodySource {
  UniqueFd file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
struct VideoServeOptions {
  std::uint64_t max_reply_bytes = kMaxVideoReplyBytes;
  // False: the file is opened (a vanished file is still a 404) but not read; the caller streams the range
  // that the headers name.
  bool read_body = true;
  // With read_body false: receives the open file and the range of a 206 reply, so the caller sends from
  // the very file that was checked.
  VideoBodySource* body_source = nullptr;
  // Whether replies carry "Access-Control-Allow-Origin: *" (the scheme's do; the loopback endpoint is read
  // only by the program's own page, which needs no such header).
  bool cross_origin = true;
};
VideoResponse serve_video_source_request(VideoSourceState& state, std::string_view method, std::string_view path,
                                         std::optional<std::string_view> range, VideoServeOptions const& options = {});

// The `orvenvideo` scheme of the web view: answers at once with a deferred response whose file read runs on
// the blocking pool, so a slow disk never holds the main thread. 404 when the registry is not managed.
SchemeResponse handle_video_scheme(AppHandle& app, SchemeRequest const& request);

// A video response in the host's form: the headers in their order, and what scripts of another origin (the
// app page) need to read a range reply.
SchemeResponse to_scheme_response(VideoResponse response);

}  // namespace orv
