#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media/video_loopback_server.h"
#include "media/video_sources.h"
#include "support/files.h"
#include "support/http_client.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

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

UniqueFd connect_to(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
  return fd;
}

// The player's request as it comes again after a refused connection, until it is answered or 20 s pass.
std::optional<HttpResponse> played(HttpClient& client, std::string const& url) {
  auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    auto reply = client.send(HttpRequest::get(url).header("Range", "bytes=0-99"));
    if (reply) return std::move(*reply);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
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
  // Only the program's own page plays from here: no other origin is let read the bytes.
  EXPECT_EQ(ranged->header("Access-Control-Allow-Origin"), std::nullopt);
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

// Sixty connections that never send a request, then forty clients that ask for a long range and never read
// it: the program's player still gets its range, because waiting connections give up their slots to new
// ones and a busy endpoint abandons replies that make no progress within seconds instead of half a minute.
TEST(VideoLoopbackServer, IdleAndNonReadingClientsLeaveTheirSlotsToThePlayer) {
  testing::TempDir dir;
  VideoSourceState state;
  auto const path = dir.write("long.webm", webm_bytes(4096));
  fs::resize_file(path, 64u << 20);  // a sparse tail: more than any socket buffers
  auto info = register_video_source(path, state);
  ASSERT_TRUE(info) << info.error();
  auto server = video_loopback_server(state).value();
  HttpClient client = loopback_client();

  std::vector<UniqueFd> idle;
  for (int i = 0; i < 60; ++i) idle.push_back(connect_to(server->port()));
  // At the first try: no slot is held for the head deadline.
  auto first = client.send(HttpRequest::get(info->playback_url).header("Range", "bytes=0-99"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->status, 206);
  EXPECT_EQ(first->body.size(), 100u);

  idle.clear();
  std::string const request = "GET /" + info->token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                              "\r\nRange: bytes=0-\r\n\r\n";
  std::vector<UniqueFd> stalled;
  for (int i = 0; i < 40; ++i) {
    auto fd = connect_to(server->port());
    int small = 4096;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    (void)write_all(fd.get(), request);
    stalled.push_back(std::move(fd));
  }
  // Let their requests be read, so their slots are answering (and stuck), not waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto second = played(client, info->playback_url);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 206);
  EXPECT_EQ(second->header("Content-Range"), "bytes 0-99/67108864");
}

// A client running as another user holds a few connections at most; the rest are closed at once.
TEST(VideoLoopbackServer, AnotherUsersClientHoldsAFewConnectionsAtMost) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to start a client as another user";
  testing::TempDir dir;
  VideoSourceState state;
  auto info = register_video_source(dir.write("clip.webm", webm_bytes(4096)), state);
  ASSERT_TRUE(info) << info.error();
  auto server = video_loopback_server(state).value();
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t const child = ::fork();
  if (child == 0) {
    // As "nobody": ten idle connections; count those the endpoint closes within a second.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    std::vector<UniqueFd> held;
    for (int i = 0; i < 10; ++i) held.push_back(connect_to(server->port()));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // ample time to accept and close
    int closed = 0;
    for (auto& fd : held) {
      pollfd ready{fd.get(), POLLIN, 0};
      char byte;
      if (::poll(&ready, 1, 0) == 1 && ::recv(fd.get(), &byte, 1, 0) <= 0) ++closed;
    }
    char const count = static_cast<char>(closed);
    (void)!::write(report[1], &count, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  char closed = -1;
  pollfd ready{report[0], POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 20'000), 1);
  ASSERT_EQ(::read(report[0], &closed, 1), 1);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(closed, 6) << "ten connections, four kept";
}

}  // namespace
}  // namespace orv
