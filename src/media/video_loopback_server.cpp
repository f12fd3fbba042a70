#include "media/video_loopback_server.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <unistd.h>
#include <thread>

#include <httplib.h>

#include "media/video_scheme.h"
#include "media/video_source_state.h"
#include "media/video_sources.h"
#include "support/files.h"

namespace orv {
namespace {

constexpr char kLoopbackAddress[] = "127.0.0.1";

void answer(httplib::Response& response, VideoResponse reply) {
  response.status = reply.status;
  std::string content_type;
  for (auto& [name, value] : reply.headers) {
    // The library writes these two itself from the body it sends (HEAD keeps the registered size).
    if (name == "Content-Type") {
      content_type = value;
    } else if (name == "Content-Length" && !reply.body.empty()) {
      continue;
    } else {
      response.set_header(name, value);
    }
  }
  if (!content_type.empty()) {
    response.set_content(std::move(reply.body), content_type);
  }
}

}  // namespace

struct VideoLoopbackServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string host;  // "127.0.0.1:<port>", the only Host header served
};

Result<std::unique_ptr<VideoLoopbackServer>> VideoLoopbackServer::start(VideoSourceState& state) {
  auto impl = std::make_unique<Impl>();
  httplib::Server& server = impl->server;
  // Requests have no body; players reconnect cheaply on loopback, so idle connections do not hold a
  // worker (or the shutdown) for long.
  server.set_payload_max_length(4096);
  server.set_keep_alive_timeout(2);
  server.set_keep_alive_max_count(1000);
  server.set_read_timeout(5, 0);
  server.set_write_timeout(30, 0);
  // The head and the body go out in separate writes: without this, Nagle's algorithm and the client's
  // delayed ACK hold every reply for tens of milliseconds.
  server.set_tcp_nodelay(true);
  impl->port = server.bind_to_any_port(kLoopbackAddress);
  if (impl->port <= 0) return fail("无法启动本地视频播放服务");
  impl->host = std::string(kLoopbackAddress) + ":" + std::to_string(impl->port);

  Impl* raw = impl.get();
  server.set_pre_routing_handler([raw](httplib::Request const& request, httplib::Response& response) {
    if (request.get_header_value("Host") != raw->host) {
      response.status = 403;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (request.method != "GET" && request.method != "HEAD") {
      response.status = 405;
      response.set_header("Allow", "GET, HEAD");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // GET handlers answer HEAD too.
  server.Get(R"(/[^/?]*)", [&state](httplib::Request const& request, httplib::Response& response) {
    std::optional<std::string> range;
    if (request.has_header("Range")) range = request.get_header_value("Range");
    // The library would cut its parsed ranges out of the body once more; the reply is already the range.
    const_cast<httplib::Request&>(request).ranges.clear();
    // WebKit's player does not ask again after a reply shorter than its range: here the whole requested
    // range goes out, read and sent in pieces of the scheme's cap, so memory stays bounded.
    VideoResponse reply = serve_video_source_request(
        state, request.method, request.path, range,
        VideoServeOptions{.max_reply_bytes = std::numeric_limits<std::uint64_t>::max(), .read_body = false});
    if (reply.status != 206 || request.method == "HEAD") {
      answer(response, std::move(reply));
      return;
    }
    auto entry = lookup_video_source(request.path.substr(1), state);
    std::uint64_t start = 0, end = 0, size = 0;
    std::string content_type;
    for (auto const& [name, value] : reply.headers) {
      if (name == "Content-Range") std::sscanf(value.c_str(), "bytes %" SCNu64 "-%" SCNu64 "/%" SCNu64, &start, &end, &size);
      if (name == "Content-Type") content_type = value;
    }
    if (!entry) {
      answer(response, VideoResponse{404, {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", "*"}}, {}});
      return;
    }
    response.status = 206;
    for (auto const& [name, value] : reply.headers) {
      if (name != "Content-Type" && name != "Content-Length") response.set_header(name, value);
    }
    auto file = std::make_shared<UniqueFd>(::open(entry->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    response.set_content_provider(
        end - start + 1, content_type,
        [file, start](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          std::string piece(std::min<std::size_t>(length, kMaxVideoReplyBytes), '\0');
          std::size_t done = 0;
          while (done < piece.size()) {
            ssize_t const count = ::pread(file->get(), piece.data() + done, piece.size() - done,
                                          static_cast<off_t>(start + offset + done));
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return false;  // the file went or shrank: the connection ends short
            done += static_cast<std::size_t>(count);
          }
          return sink.write(piece.data(), piece.size());
        });
  });

  raw->thread = std::thread([raw] { raw->server.listen_after_bind(); });
  auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!raw->server.is_running() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unique_ptr<VideoLoopbackServer>(new VideoLoopbackServer(std::move(impl)));
}

VideoLoopbackServer::VideoLoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

VideoLoopbackServer::~VideoLoopbackServer() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t VideoLoopbackServer::port() const { return static_cast<std::uint16_t>(impl_->port); }

std::string VideoLoopbackServer::url_of(std::string_view token) const {
  return "http://" + impl_->host + "/" + std::string(token);
}

Result<VideoLoopbackServer*> video_loopback_server(VideoSourceState& state) {
  std::lock_guard lock(state.server_mutex);
  if (!state.server) {
    auto started = VideoLoopbackServer::start(state);
    if (!started) return fail(std::move(started.error()));
    state.server = std::move(*started);
  }
  return state.server.get();
}

}  // namespace orv
