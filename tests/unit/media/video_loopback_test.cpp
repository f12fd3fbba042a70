#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "media/video_loopback_server.h"
#include "media/video_sources.h"
#include "support/http_client.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

std::string webm_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + 5) & 0xFF);
  bytes.replace(0, 4, "\x1a\x45\xdf\xa3");
  return bytes;
}

HttpClient loopback_client() {
  HttpClientOptions options;
  options.time_limit = std::chrono::seconds(10);
  options.proxy = {};
  return HttpClient::build(options).value();
}

TEST(VideoLoopbackServer, ServesRegisteredVideosToItsOwnHostOnly) {
  testing::TempDir dir;
  VideoSourceState state;
  std::string const content = webm_bytes(3'000'000);
  auto info = register_video_source(dir.write("clip.webm", content), state);
  ASSERT_TRUE(info) << info.error();
  auto server = video_loopback_server(state).value();
  std::string const base = "http://127.0.0.1:" + std::to_string(server->port());
  EXPECT_EQ(info->playback_url, base + "/" + info->token);
  // One endpoint for every registration.
  auto again = register_video_source(dir.path() / "clip.webm", state);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->playback_url.starts_with(base + "/"));

  HttpClient client = loopback_client();
  auto ranged = client.send(HttpRequest::get(info->playback_url).header("Range", "bytes=1048000-2100000"));
  ASSERT_TRUE(ranged) << ranged.error().message;
  EXPECT_EQ(ranged->status, 206);
  // The whole requested range, streamed in pieces (the player does not ask again after a short reply).
  EXPECT_EQ(ranged->header("Content-Range"), "bytes 1048000-2100000/3000000");
  EXPECT_EQ(ranged->header("Content-Type"), "video/webm");
  EXPECT_EQ(ranged->header("Access-Control-Allow-Origin"), "*");
  ASSERT_EQ(ranged->body.size(), 1'052'001u);
  EXPECT_TRUE(ranged->body == content.substr(1'048'000, 1'052'001));
  auto whole = client.send(HttpRequest::get(info->playback_url));
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->status, 206);
  EXPECT_EQ(whole->header("Content-Range"), "bytes 0-2999999/3000000");
  EXPECT_TRUE(whole->body == content);

  HttpRequest head = HttpRequest::get(info->playback_url);
  head.method = "HEAD";
  auto head_reply = client.send(std::move(head));
  ASSERT_TRUE(head_reply) << head_reply.error().message;
  EXPECT_EQ(head_reply->status, 200);
  EXPECT_EQ(head_reply->header("Content-Length"), "3000000");

  // A page that reached the port through another name (DNS rebinding) is refused, as are other methods.
  auto foreign = client.send(HttpRequest::get(info->playback_url).header("Host", "attacker.example:" + std::to_string(server->port())));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_TRUE(foreign->body.empty());
  auto localhost = client.send(HttpRequest::get(info->playback_url).header("Host", "localhost:" + std::to_string(server->port())));
  ASSERT_TRUE(localhost);
  EXPECT_EQ(localhost->status, 403);
  auto post = client.send(HttpRequest::post(info->playback_url).raw("x"));
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);

  auto unknown = client.send(HttpRequest::get(base + "/00000000-0000-4000-8000-000000000000"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  ASSERT_TRUE(release_video_source_entry(info->token, state));
  auto released = client.send(HttpRequest::get(info->playback_url));
  ASSERT_TRUE(released);
  EXPECT_EQ(released->status, 404);
  auto other = client.send(HttpRequest::get(again->playback_url).header("Range", "bytes=-10"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 206);
  EXPECT_TRUE(other->body == content.substr(content.size() - 10));
}

}  // namespace
}  // namespace orv
