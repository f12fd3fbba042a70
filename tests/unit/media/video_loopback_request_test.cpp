/*
 * Exercises the loopback endpoint's HTTP handling at two levels. The first test feeds strings
 * straight to the functions that find the end of a request head and parse it, with no socket. The
 * second registers a WebM file, obtains the server for that state and compares complete replies
 * byte for byte, each fetched over a fresh TCP connection. Its last step shortens the registered
 * file, so requests that rely on the full content have to come before it.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/video_loopback_server.h"
#include "media/video_sources.h"
#include "support/files.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

TEST(LoopbackRequestHead, DelimitsAndParsesHeads) {
  // A result of 0 means the blank line has not arrived yet. Otherwise the length includes that
  // blank line and stops before what follows: 16 + 9 + 2 = 27 bytes with CRLF, 15 + 8 + 1 = 24
  // with bare LF.
  EXPECT_EQ(loopback_head_length("GET / HTTP/1.1\r\nHost: a\r\n"), 0u);
  EXPECT_EQ(loopback_head_length("GET / HTTP/1.1\r\nHost: a\r\n\r\nGET"), 27u);
  EXPECT_EQ(loopback_head_length("GET / HTTP/1.1\nHost: a\n\nrest"), 24u);

  // The defaults describe an HTTP/1.1 request without a body, so rows state only what differs. For
  // a refused head the fields after `parses` are not compared.
  struct Case {
    std::string head;
    bool parses;
    std::optional<std::string> host = std::nullopt;
    std::optional<std::string> range = std::nullopt;
    bool keep_alive = true;
    bool has_body = false;
  };
  // Left without its closing blank line so that rows can finish it in two ways: 100 header lines
  // parse, 101 are refused.
  std::string const many_lines = [] {
    std::string text = "GET /t HTTP/1.1\r\n";
    for (int i = 0; i < 100; ++i) text += "X-A: b\r\n";
    return text;
  }();
  // Header names match in either case, values lose surrounding spaces, and a repeated Range keeps
  // its first value while a repeated Host refuses the head. Connection is read as a list, so `TE,
  // close` ends keep-alive. A Content-Length of 0 counts as no body; 99999999999999999999 does not
  // fit in 64 bits and is refused.
  std::vector<Case> const cases = {
      {"GET /t?x=1 HTTP/1.1\r\nhOsT:  127.0.0.1:9 \r\nRange: bytes=0-\r\nRANGE: bytes=5-\r\n\r\n", true,
       "127.0.0.1:9", "bytes=0-"},
      {"HEAD /t HTTP/1.0\r\n\r\n", true, std::nullopt, std::nullopt, false},
      {"GET /t HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, std::nullopt, std::nullopt, true},
      {"GET /t HTTP/1.1\r\nConnection: TE, close\r\n\r\n", true, std::nullopt, std::nullopt, false},
      {"POST /t HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true},
      {"POST /t HTTP/1.1\r\nContent-Length: 12\r\n\r\n", true, std::nullopt, std::nullopt, true, true},
      {"POST /t HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", true, std::nullopt, std::nullopt, true, true},
      // A byte above 0x7E in a value is passed on (the range rules treat it as no header).
      {"GET /t HTTP/1.1\r\nRange: bytes=\xC3\xA9-\r\n\r\n", true, std::nullopt, "bytes=\xC3\xA9-"},
      {many_lines + "\r\n", true},
      {many_lines + "X-A: b\r\n\r\n", false},
      {"GET /t HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", false},
      {"GET /t HTTP/1.1\r\nX: a\r\n folded\r\n\r\n", false},
      {"GET /t HTTP/1.1\r\nX a\r\n\r\n", false},
      {"GET /t HTTP/1.1\r\n: a\r\n\r\n", false},
      {"GET /t HTTP/1.1\r\nX: a\rb\r\n\r\n", false},
      {"GET /t HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false},
      {"GET /t HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", false},
      {"GET t HTTP/1.1\r\n\r\n", false},
      {"GET /a b HTTP/1.1\r\n\r\n", false},
      {"GET  /t HTTP/1.1\r\n\r\n", false},
      {"GET /t HTTP/2\r\n\r\n", false},
      {"GET /t\r\n\r\n", false},
      {"G(T /t HTTP/1.1\r\n\r\n", false},
      {"\r\n", false},
      {"GET /t HTTP/1.1\r\n\r\nextra", false},
      {"GET /t HTTP/1.1\r\n" + std::string(kLoopbackMaxHeadBytes, 'x') + "\r\n\r\n", false},
  };
  for (auto const& c : cases) {
    // Cut to 80 characters because one row is longer than kLoopbackMaxHeadBytes.
    SCOPED_TRACE(c.head.substr(0, 80));
    auto head = parse_loopback_request_head(c.head);
    ASSERT_EQ(head.has_value(), c.parses);
    if (!head) continue;
    EXPECT_EQ(head->host, c.host);
    EXPECT_EQ(head->range, c.range);
    EXPECT_EQ(head->keep_alive, c.keep_alive);
    EXPECT_EQ(head->has_body, c.has_body);
  }
  auto const parsed = parse_loopback_request_head("GET /abc?q HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->method, "GET");
  EXPECT_EQ(parsed->target, "/abc?q");
}

// Everything the endpoint sends in answer to `request` until it closes the connection or 5 s pass.
std::string exchange(std::uint16_t port, std::string const& request) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval timeout{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "connect failed";
  if (!write_all(fd.get(), request)) return "send failed";
  std::string reply;
  char buffer[65536];
  // recv gives 0 when the peer closes and -1 on a timeout or error; both end the loop and keep
  // what has arrived.
  ssize_t count;
  while ((count = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(count));
  return reply;
}

TEST(VideoLoopbackConnection, KeepsHeadsBoundedAndClosesWhereItMust) {
  testing::TempDir dir;
  VideoSourceState state;
  // The first four bytes become the WebM signature that registration looks for; the rest stay 'v',
  // which is why bytes 4-7 come back as `vvvv`.
  std::string content(200'000, 'v');
  content.replace(0, 4, "\x1a\x45\xdf\xa3");
  auto const path = dir.write("clip.webm", content);
  auto info = register_video_source(path, state);
  ASSERT_TRUE(info) << info.error();
  auto server = video_loopback_server(state).value();
  std::string const host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
  std::string const target = "/" + info->token;

  // Two requests in one write get two answers in order on the one connection; HTTP/1.0 then closes it.
  std::string const pipelined = exchange(server->port(), "GET " + target + " HTTP/1.1\r\n" + host +
                                                             "Range: bytes=4-7\r\n\r\nHEAD " + target +
                                                             " HTTP/1.0\r\n" + host + "\r\n");
  // The 206 has no Connection header because HTTP/1.1 stays open by default. The HEAD answer gives
  // the full length of 200000 with no body after it.
  EXPECT_EQ(pipelined,
            "HTTP/1.1 206 Partial Content\r\nContent-Type: video/webm\r\nContent-Length: 4\r\n"
            "Content-Range: bytes 4-7/200000\r\nAccept-Ranges: bytes\r\n\r\nvvvv"
            "HTTP/1.1 200 OK\r\nContent-Type: video/webm\r\nContent-Length: 200000\r\nAccept-Ranges: bytes\r\n"
            "Connection: close\r\n\r\n");

  // Asking for close lets exchange return as soon as the 416 is sent instead of waiting for its
  // timeout.
  EXPECT_EQ(exchange(server->port(), "GET " + target + " HTTP/1.1\r\n" + host + "Range: bytes=9-1\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */200000\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  // A body is never read: the answer comes and the connection ends.
  EXPECT_EQ(exchange(server->port(), "POST " + target + " HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc"),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nAllow: GET, HEAD\r\nConnection: close\r\n\r\n");
  // The folded line refuses the head, so the answer is 400 although /x names no registered video:
  // parsing comes before the token lookup.
  EXPECT_EQ(exchange(server->port(), "GET /x HTTP/1.1\r\n" + host + "X: a\r\n b\r\n\r\n"),
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // A head that never ends within the limit.
  EXPECT_EQ(exchange(server->port(), "GET /x HTTP/1.1\r\n" + std::string(kLoopbackMaxHeadBytes, 'a')),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

  // A file that became shorter than registered cannot give the range a head would promise: 500 before any
  // head, never a 206 cut short.
  ASSERT_TRUE(write_file(path, content.substr(0, 150'000)));
  // The open range is resolved against the registered size, giving 100000-199999, but the file now
  // ends at byte 149999.
  EXPECT_EQ(exchange(server->port(), "GET " + target + " HTTP/1.1\r\n" + host + "Range: bytes=100000-\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace orv
