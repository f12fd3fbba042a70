/*
 * Exercises the HTTP client against servers on the loopback interface, so timing, redirects,
 * proxies, broken connections and TLS failures are seen as a caller would see them. A typical test
 * scripts routes on a local server, builds a client with a known limit and proxy, sends a request,
 * then checks both sides: the result or the error kind, and what the server recorded. Error checks
 * also look at response_head_received, which separates a request that got no answer from one whose
 * body failed part way. Raw sockets and a TLS server stand in where scripted routes are not
 * enough. The last tests cover the shared account and model clients, whose builder is replaced for
 * the test and must be reset afterwards.
 */
#include "support/http_client.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "command/http_clients.h"
#include "tests/support/scripted_http_server.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using orv::testing::ScriptedHttpServer;
using ::testing::ElementsAre;
using ::testing::Pair;

// The proxy is set explicitly, and to an empty one by default, so a test uses a proxy only when it
// passes one in.
HttpClient make_client(std::chrono::milliseconds limit = 2s, ProxySettings proxy = {}) {
  HttpClientOptions options;
  options.time_limit = limit;
  options.proxy = std::move(proxy);
  auto client = HttpClient::build(options);
  EXPECT_TRUE(client) << client.error();
  return std::move(*client);
}

// The steady clock does not jump when the system time is adjusted, so the limits checked with it
// stay meaningful.
auto elapsed_since(std::chrono::steady_clock::time_point start) { return std::chrono::steady_clock::now() - start; }

TEST(HttpClient, SendsOnlyCallerHeadersPlusAcceptAndReadsRepeatedHeaders) {
  ScriptedHttpServer server;
  server.on("POST", "/api/login").reply(201, R"({"ok":true})").cookie("a=1; Path=/").cookie("b=2; Path=/");
  auto client = make_client();

  // The query is already percent-encoded. It must go out unchanged, neither decoded nor encoded
  // again: the server sees the raw text %E4%B8%AD in the query and the decoded character in its
  // parameters.
  auto response = client.send(HttpRequest::post(server.url("/api/login?x=1&y=%E4%B8%AD")).header("X-Device", "d1").json(Json{{"user", "u"}}));

  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, R"({"ok":true})");
  EXPECT_EQ(response->final_url, server.url("/api/login?x=1&y=%E4%B8%AD"));
  std::vector<std::string> cookies;
  // Headers are walked as a list of pairs because a lookup by name would give one value, while
  // both Set-Cookie lines must survive, in the order they were sent.
  for (auto const& [name, value] : response->headers) {
    if (name == "Set-Cookie") cookies.push_back(value);
  }
  EXPECT_THAT(cookies, ElementsAre("a=1; Path=/", "b=2; Path=/"));

  auto received = server.requests_to("POST", "/api/login");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].query, "x=1&y=%E4%B8%AD");
  EXPECT_EQ(received[0].params.find("y")->second, "中");
  EXPECT_EQ(received[0].header("Accept"), "*/*");
  EXPECT_EQ(received[0].header("Content-Type"), "application/json");
  EXPECT_EQ(received[0].header("X-Device"), "d1");
  // HTTP libraries may add these two headers on their own; the test holds the client to sending
  // neither.
  EXPECT_FALSE(received[0].header("User-Agent"));
  EXPECT_FALSE(received[0].header("Expect"));
  EXPECT_EQ(received[0].body, R"({"user":"u"})");
}

TEST(HttpClient, SendsRawAndMultipartBodiesWithAnyMethod) {
  ScriptedHttpServer server;
  server.on("PUT", "/raw").reply(200, "put");
  server.on("POST", "/upload").reply(200, "uploaded");
  server.on("DELETE", "/thing").reply(204);
  auto client = make_client();

  HttpRequest put;
  put.method = "PUT";
  put.url = server.url("/raw");
  // The space after \x02 ends the hex escape. With the letter b directly behind it, the compiler
  // would read that letter as another hex digit.
  put.raw("\x01\x02 bytes");
  ASSERT_TRUE(client.send(put));

  // The image bytes hold a NUL, so the string is built with an explicit length of 6: one byte
  // 0x89, three letters, the NUL and 0x01. Built from the bare literal it would stop after 4
  // bytes.
  auto upload = client.send(HttpRequest::post(server.url("/upload")).multipart({
      {"meta", std::nullopt, std::nullopt, "{}"},
      {"image", "a.png", "image/png", std::string("\x89PNG\0\x01", 6)},
  }));
  ASSERT_TRUE(upload) << upload.error().message;
  EXPECT_EQ(upload->body, "uploaded");

  HttpRequest remove;
  remove.method = "DELETE";
  remove.url = server.url("/thing");
  auto removed = client.send(remove);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 204);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, "\x01\x02 bytes");
  // A raw body brings no Content-Type of its own; a caller that needs one has to set the header.
  EXPECT_FALSE(requests[0].header("Content-Type"));
  ASSERT_EQ(requests[1].parts.size(), 2u);
  // The request lists meta first, yet the server reports image first, so these indexes follow the
  // server's record and not the order of sending.
  EXPECT_EQ(requests[1].parts[0].name, "image");
  EXPECT_EQ(requests[1].parts[0].filename, "a.png");
  EXPECT_EQ(requests[1].parts[0].content_type, "image/png");
  EXPECT_EQ(requests[1].parts[0].bytes, std::string("\x89PNG\0\x01", 6));
  EXPECT_EQ(requests[1].parts[1].name, "meta");
  EXPECT_EQ(requests[1].parts[1].bytes, "{}");
  EXPECT_EQ(requests[2].method, "DELETE");
}

// Bad headers and URLs must fail inside the client as InvalidRequest. A line break in a header
// value would otherwise end the header and let the rest pass as a header of its own, as the
// Injected case tries.
TEST(HttpClient, RefusesUnsafeRequestsBeforeSending) {
  ScriptedHttpServer server;
  auto client = make_client();
  struct Case {
    char const* what;
    HttpRequest request;
  };
  // The NUL case passes a length of 3, since the literal alone would end at the NUL and leave the
  // harmless value "a".
  std::vector<Case> cases = {
      {"CR in value", HttpRequest::get(server.url("/")).header("X-A", "a\rb")},
      {"LF in value", HttpRequest::get(server.url("/")).header("X-A", "a\nInjected: 1")},
      {"NUL in value", HttpRequest::get(server.url("/")).header("X-A", std::string("a\0b", 3))},
      {"bad name", HttpRequest::get(server.url("/")).header("X A", "v")},
      {"file scheme", HttpRequest::get("file:///etc/passwd")},
      {"not a URL", HttpRequest::get("::")},
  };
  for (auto const& [what, request] : cases) {
    auto response = client.send(request);
    ASSERT_FALSE(response) << what;
    EXPECT_EQ(response.error().kind, HttpErrorKind::InvalidRequest) << what;
    EXPECT_FALSE(response.error().response_head_received) << what;
  }
  // Nothing signals that a request did not arrive, so a stray one gets 50 ms to show up before the
  // record is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(server.requests().empty());
}

// The client's 400 ms applies to each wait. A head after 3000 ms fails and one after 150 ms
// passes; twelve pieces 100 ms apart pass although they take over a second together; a gap of 1500
// ms between two pieces fails.
TEST(HttpClient, LimitCoversTheHeadWaitAndEachBodyWaitNotTheWholeStream) {
  ScriptedHttpServer server;
  server.on("GET", "/late").reply(200, "late").delay_head(3000ms);
  server.on("GET", "/in-time").reply(200, "fine").delay_head(150ms);
  server.on("GET", "/trickle").stream(200, std::vector<std::string>(12, "data: x\n\n"), 100ms);
  server.on("GET", "/stall").reply(200).chunk("data: first\n\n").chunk("data: late\n\n", 1500ms);
  auto client = make_client(400ms);

  auto start = std::chrono::steady_clock::now();
  auto late = client.send(HttpRequest::get(server.url("/late")));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, HttpErrorKind::Timeout);
  EXPECT_FALSE(late.error().response_head_received);
  // The answer would come after 3 s; the rest is slack for a loaded machine.
  EXPECT_LT(elapsed_since(start), 2500ms);

  EXPECT_TRUE(client.send(HttpRequest::get(server.url("/in-time"))));

  start = std::chrono::steady_clock::now();
  auto trickle = client.send(HttpRequest::get(server.url("/trickle")));
  ASSERT_TRUE(trickle) << trickle.error().message;
  // Twelve pieces have at least eleven gaps of 100 ms, about 1.1 s. Running past 1 s shows that
  // the 400 ms limit did not cover the stream as a whole.
  EXPECT_GT(elapsed_since(start), 1000ms);
  EXPECT_EQ(trickle->body.size(), 12 * std::string("data: x\n\n").size());

  std::vector<std::string> chunks;
  auto stalled = client.send_streaming(HttpRequest::get(server.url("/stall")), nullptr, [&](std::string_view chunk) {
    // The chunk is a view handed to the callback, so its text is copied into a string to be
    // compared after the call has returned.
    chunks.emplace_back(chunk);
    return true;
  });
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, HttpErrorKind::Timeout);
  EXPECT_TRUE(stalled.error().response_head_received);
  EXPECT_EQ(stalled.error().status, 200);
  // The piece that came before the stall has already been delivered; the timeout does not take it
  // back.
  EXPECT_THAT(chunks, ElementsAre("data: first\n\n"));
}

// An answer read whole has a deadline of its own and a size cap; a stream keeps the per-wait limit alone.
TEST(HttpClient, AnswerLimitsBoundWholeAnswersNotStreams) {
  ScriptedHttpServer server;
  // Thirty pieces at 100 ms take about 3 s. No single wait comes near the 400 ms limit, so only
  // the 600 ms limit on the whole answer can end the read. The route is marked always() because it
  // is requested again as a stream below.
  server.on("GET", "/trickle").stream(200, std::vector<std::string>(30, "x"), 100ms).always();
  // 20 pieces of 1000 bytes make 20,000 bytes, twice the client's cap of 10,000 and well within
  // the 100,000 that a later request allows itself.
  server.on("GET", "/large").reply(200).repeat_chunk(std::string(1000, 'y'), 20).always();
  HttpClientOptions options;
  options.time_limit = 400ms;
  options.proxy = {};
  options.answer_time_limit = 600ms;
  options.max_answer_bytes = 10'000;
  auto client = HttpClient::build(options).value();

  auto start = std::chrono::steady_clock::now();
  auto trickle = client.send(HttpRequest::get(server.url("/trickle")));
  ASSERT_FALSE(trickle);
  EXPECT_EQ(trickle.error().kind, HttpErrorKind::Timeout);
  EXPECT_TRUE(trickle.error().response_head_received);
  EXPECT_EQ(trickle.error().message, "the whole answer took longer than 600 ms");
  // The whole trickle takes 3 s.
  EXPECT_LT(elapsed_since(start), 2000ms);

  auto large = client.send(HttpRequest::get(server.url("/large")));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().kind, HttpErrorKind::BodyTooLarge);

  // A request's own limits win over the client's.
  auto request = HttpRequest::get(server.url("/large"));
  request.max_body_bytes = 100'000;
  EXPECT_EQ(client.send(std::move(request)).value().body.size(), 20'000u);

  // The same 3 s trickle now arrives in full, 30 bytes, because the 600 ms answer limit does not
  // apply to streaming.
  std::size_t streamed = 0;
  EXPECT_TRUE(client.send_streaming(HttpRequest::get(server.url("/trickle")), nullptr, [&](std::string_view chunk) {
    streamed += chunk.size();
    return true;
  }));
  EXPECT_EQ(streamed, 30u);
}

// The head comes after 600 ms: too late for the client's 300 ms, in time for the request's own 2
// s. The first send shows that the client limit would really have ended the second.
TEST(HttpClient, PerRequestLimitReplacesTheClientLimit) {
  ScriptedHttpServer server;
  server.on("GET", "/slow").reply(200, "slow").delay_head(600ms).always();
  auto client = make_client(300ms);

  EXPECT_FALSE(client.send(HttpRequest::get(server.url("/slow"))));
  auto request = HttpRequest::get(server.url("/slow"));
  request.time_limit = 2s;
  EXPECT_TRUE(client.send(request));
}

TEST(HttpClient, ConnectLimitEndsAConnectThatHangsBeforeTheHeadWait) {
  // A listener that never accepts: once its backlog is full, the kernel drops further SYNs and a connect
  // hangs until its limit.
  int const listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays zero from the initialiser, so bind picks a free one and getsockname below reads
  // back which.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::vector<int> fillers;
  // The fillers occupy the listener's queue, which nobody empties. They are non-blocking because
  // the later ones may hang in connect just as the client is meant to.
  for (int i = 0; i < 4; ++i) {
    int const filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(filler);
  }
  // The non-blocking connects go on in the background; the pause lets them fill the queue before
  // the client tries.
  std::this_thread::sleep_for(100ms);
  auto const url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

  HttpClientOptions options;
  // The two limits lie far apart, 10 s for waiting and 300 ms for connecting, so an end within 5 s
  // can only come from the connect limit.
  options.time_limit = 10s;
  options.proxy = {};
  options.connect_time_limit = 300ms;
  auto client = HttpClient::build(options);
  ASSERT_TRUE(client) << client.error();
  auto const start = std::chrono::steady_clock::now();
  auto answer = client->send(HttpRequest::get(url));
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().response_head_received);
  EXPECT_LT(elapsed_since(start), 5s) << answer.error().message;
  // The fillers stay open until the client has given up, since closing them earlier could change
  // the state of the queue.
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

// The error kind says how far a request got: Connect when no connection was made, Send when it
// broke before any head, ReadBody when the head arrived and the body did not finish. A caller
// deciding whether to retry needs that difference.
TEST(HttpClient, TellsAFailedSendFromAFailedRead) {
  ScriptedHttpServer server;
  server.on("GET", "/drop").drop();
  server.on("GET", "/cut").reply(200).chunk("data: a\n\n").drop_after_chunks();
  auto client = make_client();

  auto dropped = client.send(HttpRequest::get(server.url("/drop")));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, HttpErrorKind::Send) << dropped.error().message;
  EXPECT_FALSE(dropped.error().response_head_received);

  auto cut = client.send(HttpRequest::get(server.url("/cut")));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, HttpErrorKind::ReadBody) << cut.error().message;
  EXPECT_TRUE(cut.error().response_head_received);
  EXPECT_FALSE(cut.error().message.empty());

  // Nothing listens on a port that was just released.
  int closed_port = 0;
  {
    // The inner scope destroys this server before the request is sent, so the port is known but
    // has been given up.
    ScriptedHttpServer gone;
    closed_port = gone.port();
  }
  auto refused = client.send(HttpRequest::get("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Connect) << refused.error().message;
}

// A server that breaks off while the head and the first piece of the body are still on their way: all of it,
// and the end of the connection, may reach the client in one read. The head is the caller's all the same,
// then the piece, then the failure, as when the break comes later; never a failed request in place of both.
TEST(HttpClient, ABreakThatArrivesWithTheHeadIsAFailedReadAfterTheBodySoFar) {
  int const listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The socket listens before the thread starts, so the client's first connect can queue up even
  // if accept has not been called yet.
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  auto const url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/cut";
  // How the bytes and the end of the connection are grouped into reads depends on timing, so a
  // single round might miss the case.
  constexpr int kRounds = 20;
  std::thread server([listener] {
    for (int round = 0; round < kRounds; ++round) {
      int const connection = ::accept(listener, nullptr, nullptr);
      if (connection < 0) return;
      std::string request;
      std::array<char, 4096> buffer;
      // The request is read up to the blank line that ends its head; a GET has no body after it.
      // Closing a socket with unread input can reset the connection and lose the answer on its
      // way.
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto const got = ::recv(connection, buffer.data(), buffer.size(), 0);
        if (got <= 0) break;
        request.append(buffer.data(), static_cast<std::size_t>(got));
      }
      // The chunk size 9 matches "data: a" and its two line feeds. The zero-size chunk that ends a
      // chunked body is left out, so the close that follows is a break and not a regular end.
      std::string_view const answer =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
          "9\r\ndata: a\n\n\r\n";
      (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(connection);
    }
  });
  auto client = make_client();
  for (int round = 0; round < kRounds; ++round) {
    auto stream = client.open(HttpRequest::get(url));
    // Failures in this loop are recorded and left with break, not ASSERT. An early return would
    // destroy a std::thread that is still joinable, which terminates the program.
    if (!stream) {
      ADD_FAILURE() << "round " << round << ": " << stream.error().message;
      break;
    }
    EXPECT_EQ(stream->head().status, 200);
    std::string body;
    // A chunk has three outcomes: a piece of text, an empty optional at the regular end, or an
    // error. The loop below stops on either of the last two, and the check after it tells them
    // apart.
    HttpResult<std::optional<std::string>> chunk;
    while ((chunk = stream->next_chunk()) && *chunk) body += **chunk;
    EXPECT_EQ(body, "data: a\n\n") << "round " << round;
    if (chunk) {
      ADD_FAILURE() << "round " << round << ": a cut body is not a whole one";
      break;
    }
    EXPECT_EQ(chunk.error().kind, HttpErrorKind::ReadBody) << chunk.error().message;
    EXPECT_TRUE(chunk.error().response_head_received);
    // The error must be sticky: asking again after the failure may not look like a normal end of
    // the body.
    auto again = stream->next_chunk();
    EXPECT_FALSE(again) << "round " << round << ": the failure stays";
  }
  ::shutdown(listener, SHUT_RDWR);  // ends the server's accept when a round stopped early
  server.join();
  ::close(listener);
}

TEST(HttpClient, ReusesConnectionsAcrossRequestsAndCopies) {
  ScriptedHttpServer server;
  server.on("GET", "/a").reply(200, "a").always();
  auto client = make_client();
  // A copy shares the connection pool with its source, so the three requests below, sent through
  // both objects, should use one connection.
  HttpClient copy = client;

  ASSERT_TRUE(client.send(HttpRequest::get(server.url("/a"))));
  ASSERT_TRUE(copy.send(HttpRequest::get(server.url("/a"))));
  ASSERT_TRUE(client.send(HttpRequest::get(server.url("/a"))));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The remote port is the client's end of the connection as the server sees it. Equal ports on
  // successive requests mean the connection was kept open.
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
  EXPECT_EQ(requests[1].remote_port, requests[2].remote_port);
  EXPECT_EQ(client.idle_handle_count(), 1u);
}

TEST(HttpClient, ClosesConnectionsIdleLongerThanTheirLifetime) {
  ScriptedHttpServer server;
  server.on("GET", "/a").reply(200, "a").always();
  HttpClientOptions options;
  options.proxy = {};
  options.idle_connection_lifetime = 1s;
  auto client = HttpClient::build(options);
  ASSERT_TRUE(client);

  ASSERT_TRUE(client->send(HttpRequest::get(server.url("/a"))));
  // The pause of 1300 ms exceeds the 1 s lifetime, so the pooled connection may not be used again
  // and the second request comes from a new port.
  std::this_thread::sleep_for(1300ms);
  ASSERT_TRUE(client->send(HttpRequest::get(server.url("/a"))));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].remote_port, requests[1].remote_port);
}

TEST(HttpClient, ServesConcurrentRequestsFromManyThreads) {
  ScriptedHttpServer server;
  // The 50 ms delay keeps requests in flight long enough for the threads to overlap on the one
  // client.
  server.on("GET", "/n").reply(200, "n").delay_head(50ms).always();
  auto client = make_client();
  std::atomic<int> succeeded = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        if (client.send(HttpRequest::get(server.url("/n")))) ++succeeded;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads with 3 rounds each give 24, so a single failed request shows up in the count.
  EXPECT_EQ(succeeded, 24);
}

TEST(HttpClient, RedirectsKeepCredentialsOnlyWithinTheOrigin) {
  ScriptedHttpServer origin;
  ScriptedHttpServer other;
  // "localhost" and a different port: another host and another origin.
  std::string other_url = "http://localhost:" + std::to_string(other.port()) + "/landing";
  origin.on("GET", "/same").reply(302).header("Location", "/next");
  origin.on("GET", "/next").reply(200, "same origin");
  origin.on("GET", "/away").reply(307).header("Location", other_url);
  other.on("GET", "/landing").reply(200, "other host");
  auto client = make_client();

  // The request is taken by value, so each call decorates its own copy. Two headers carry
  // credentials; the third is an ordinary one that should survive any redirect.
  auto credentials = [](HttpRequest request) {
    return request.header("Authorization", "Bearer secret").header("Cookie", "sid=1").header("X-Request-Id", "r1");
  };
  auto same = client.send(credentials(HttpRequest::get(origin.url("/same"))));
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->body, "same origin");
  // The Location was only "/next", so the final URL shows that it was resolved against the URL of
  // the request.
  EXPECT_EQ(same->final_url, origin.url("/next"));
  auto next = origin.requests_to("GET", "/next");
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].header("Authorization"), "Bearer secret");

  auto away = client.send(credentials(HttpRequest::get(origin.url("/away"))));
  ASSERT_TRUE(away) << away.error().message;
  EXPECT_EQ(away->body, "other host");
  EXPECT_EQ(away->final_url, other_url);
  auto landing = other.requests_to("GET", "/landing");
  ASSERT_EQ(landing.size(), 1u);
  // Leaving the origin strips Authorization and Cookie, while X-Request-Id still arrives: the
  // client removes the credentials, not all the caller's headers.
  EXPECT_FALSE(landing[0].header("Authorization"));
  EXPECT_FALSE(landing[0].header("Cookie"));
  EXPECT_EQ(landing[0].header("X-Request-Id"), "r1");
}

TEST(HttpClient, RedirectRulesForMethodsLimitsAndSchemes) {
  ScriptedHttpServer server;
  // A 303 turns the POST into a GET, which must drop the body and its Content-Type too. A 307
  // repeats the same method with the same body.
  server.on("POST", "/form").reply(303).header("Location", "/result");
  server.on("GET", "/result").reply(200, "result");
  server.on("POST", "/keep").reply(307).header("Location", "/kept");
  server.on("POST", "/kept").reply(200, "kept");
  server.on("GET", "/loop").reply(302).header("Location", "/loop").always();
  // A redirect target must obey the scheme rules as well, so a server cannot send the client from
  // HTTP to another protocol.
  server.on("GET", "/ftp").reply(302).header("Location", "ftp://127.0.0.1/file");
  auto client = make_client();

  auto form = client.send(HttpRequest::post(server.url("/form")).json(Json{{"a", 1}}));
  ASSERT_TRUE(form);
  EXPECT_EQ(form->body, "result");
  auto result = server.requests_to("GET", "/result");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_TRUE(result[0].body.empty());
  EXPECT_FALSE(result[0].header("Content-Type"));

  auto keep = client.send(HttpRequest::post(server.url("/keep")).json(Json{{"a", 1}}));
  ASSERT_TRUE(keep);
  EXPECT_EQ(server.requests_to("POST", "/kept").at(0).body, R"({"a":1})");

  auto loop = client.send(HttpRequest::get(server.url("/loop")));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind, HttpErrorKind::Redirect);
  EXPECT_EQ(server.requests_to("GET", "/loop").size(), 11u);  // the first request and ten redirects

  auto ftp = client.send(HttpRequest::get(server.url("/ftp")));
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().kind, HttpErrorKind::Redirect);
}

TEST(HttpClient, BodyCapStopsDeclaredAndStreamedBodies) {
  ScriptedHttpServer server;
  server.on("GET", "/declared").reply(200, std::string(2000, 'x'));
  // 20 pieces of 200 bytes against a cap of 1000: five pieces reach exactly 1000, and the sixth,
  // at 1200, goes over.
  server.on("GET", "/streamed").stream(200, std::vector<std::string>(20, std::string(200, 'y')), 10ms);
  server.on("GET", "/small").reply(200, std::string(1000, 'z'));
  auto client = make_client();

  for (char const* path : {"/declared", "/streamed"}) {
    auto request = HttpRequest::get(server.url(path));
    request.max_body_bytes = 1000;
    auto response = client.send(request);
    ASSERT_FALSE(response) << path;
    EXPECT_EQ(response.error().kind, HttpErrorKind::BodyTooLarge) << path;
    EXPECT_TRUE(response.error().response_head_received) << path;
  }
  // A body of exactly 1000 bytes passes a cap of 1000, so the cap is the largest size allowed, not
  // the first one refused.
  auto request = HttpRequest::get(server.url("/small"));
  request.max_body_bytes = 1000;
  EXPECT_TRUE(client.send(request));
}

TEST(HttpClient, CancelFlagStopsATransferPromptly) {
  ScriptedHttpServer server;
  server.on("GET", "/head").reply(200, "never").delay_head(5s);
  server.on("GET", "/body").reply(200).chunk("data: a\n\n").chunk("data: b\n\n", 5s);
  // The 10 s limit is longer than the 5 s delays, so a timeout cannot be what ends these transfers
  // early. One path is cancelled while waiting for the head, the other between two pieces of the
  // body.
  auto client = make_client(10s);

  for (char const* path : {"/head", "/body"}) {
    std::atomic<bool> cancel = false;
    std::atomic<std::chrono::steady_clock::rep> cancelled_at = 0;
    auto request = HttpRequest::get(server.url(path));
    // The request holds only a pointer to the flag, so the flag must live until send has returned.
    // It is new for each path, because a flag left set would cancel the next transfer at once.
    request.cancel = &cancel;
    std::thread canceller([&] {
      std::this_thread::sleep_for(300ms);
      // The time is stored before the flag is raised, so the measured latency can include a little
      // extra but never starts too late. It is kept as a tick count to fit in an atomic.
      cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
      cancel = true;
    });
    auto response = client.send(request);
    auto returned_at = std::chrono::steady_clock::now();
    // The join comes before the first ASSERT, which could otherwise leave the test with the thread
    // still joinable.
    canceller.join();
    ASSERT_FALSE(response) << path;
    EXPECT_EQ(response.error().kind, HttpErrorKind::Cancelled) << path;
    auto latency = returned_at - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(cancelled_at.load()));
    // The transfer would go on for 5 s; a second is slack for a loaded machine.
    EXPECT_LT(latency, 1000ms) << path;
  }
}

TEST(HttpClient, StreamsChunksAndLetsTheCallerStop) {
  ScriptedHttpServer server;
  server.on("GET", "/sse").stream(200, {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}, 30ms);
  server.on("GET", "/sse-stop").stream(200, {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}, 30ms);
  auto client = make_client();

  std::string received;
  int head_status = 0;
  // Both callbacks return true to go on. The head callback runs with the status and headers, and
  // the same head is returned once the stream has ended.
  auto head = client.send_streaming(
      HttpRequest::get(server.url("/sse")),
      [&](HttpResponseHead const& head) {
        head_status = head.status;
        return true;
      },
      [&](std::string_view chunk) {
        received += chunk;
        return true;
      });
  ASSERT_TRUE(head);
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(find_http_header(head->headers, "content-type"), "text/event-stream");
  EXPECT_EQ(received, "data: 1\n\ndata: 2\n\ndata: 3\n\n");

  int calls = 0;
  auto stopped = client.send_streaming(HttpRequest::get(server.url("/sse-stop")), nullptr, [&](std::string_view) {
    ++calls;
    return false;
  });
  // Stopping from the callback is the caller's choice and not an error, so the call still
  // succeeds, after exactly one chunk.
  ASSERT_TRUE(stopped);
  EXPECT_EQ(calls, 1);
}

TEST(HttpClient, UsesOnlyTheConfiguredProxy) {
  ScriptedHttpServer proxy;
  // A client asks an HTTP proxy for the full URL and not just the path, so the route is registered
  // under it. Names under .invalid do not resolve, so the answer can only have come through the
  // proxy.
  proxy.on("GET", "http://service.invalid/path").reply(200, "via proxy");
  ScriptedHttpServer direct;
  direct.on("GET", "/path").reply(200, "direct").always();

  ProxySettings settings;
  settings.http = proxy.url();
  auto via_proxy = make_client(2s, settings).send(HttpRequest::get("http://service.invalid/path"));
  ASSERT_TRUE(via_proxy) << via_proxy.error().message;
  EXPECT_EQ(via_proxy->body, "via proxy");

  // The proxy is still configured, but the target host is on the exception list and must be
  // reached directly.
  settings.no_proxy = "127.0.0.1";
  auto bypassed = make_client(2s, settings).send(HttpRequest::get(direct.url("/path")));
  ASSERT_TRUE(bypassed) << bypassed.error().message;
  EXPECT_EQ(bypassed->body, "direct");

  // The proxy variables count only as read when the client was built, never behind its back.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  auto unproxied = make_client(2s, ProxySettings{}).send(HttpRequest::get(direct.url("/path")));
  unsetenv("http_proxy");
  ASSERT_TRUE(unproxied) << unproxied.error().message;
  // Counts the bypassed and the unproxied request, both of which have to arrive at the direct
  // server.
  EXPECT_EQ(direct.requests().size(), 2u);
}

TEST(ProxySettings, ReadsBothCasesUpperFirstAndAllProxyAsFallback) {
  // Variables inherited from the machine running the tests would change the result, so all eight
  // are cleared first.
  for (char const* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
    unsetenv(name);
  }
  setenv("http_proxy", "http://lower:1", 1);
  // An empty variable counts as unset: the upper-case name is looked at first, holds nothing, and
  // the lower-case one is used. With no HTTPS variable set, that value also becomes the https
  // proxy, while http keeps its own.
  setenv("ALL_PROXY", "", 1);
  setenv("all_proxy", "socks5://all:3", 1);
  setenv("no_proxy", "localhost,.corp", 1);
  auto settings = ProxySettings::from_environment();
  EXPECT_EQ(settings.http, "http://lower:1");
  EXPECT_EQ(settings.https, "socks5://all:3");
  EXPECT_EQ(settings.no_proxy, "localhost,.corp");

  // http_proxy is still set to the lower value here, so the upper one in the result shows which
  // case wins. Settings are a snapshot, hence the second read.
  setenv("HTTP_PROXY", "http://upper:2", 1);
  setenv("HTTPS_PROXY", "http://secure:4", 1);
  settings = ProxySettings::from_environment();
  EXPECT_EQ(settings.http, "http://upper:2");
  EXPECT_EQ(settings.https, "http://secure:4");
  for (char const* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"}) {
    unsetenv(name);
  }
}

// A self-signed certificate and its key as PEM files in a fresh temporary folder.
struct SelfSignedCertificate {
  std::string folder;
  std::string certificate_path;
  std::string key_path;

  SelfSignedCertificate() {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/orv-tls-XXXXXX";
    folder = mkdtemp(pattern);
    certificate_path = folder + "/cert.pem";
    key_path = folder + "/key.pem";
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    // The version field counts from zero, so 2 stands for X.509 version 3.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>("127.0.0.1"), -1, -1, 0);
    // Using the subject as the issuer is what makes the certificate self-signed, so no authority
    // known to the client vouches for it.
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
    FILE* file = std::fopen(certificate_path.c_str(), "w");
    PEM_write_X509(file, certificate);
    std::fclose(file);
    file = std::fopen(key_path.c_str(), "w");
    // No cipher or passphrase is given, so the key is stored in plain form and the server can load
    // it without a prompt.
    PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
    // The certificate keeps its own reference to the public key, so the certificate and the key
    // are both released here.
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
  ~SelfSignedCertificate() {
    // rmdir removes only an empty folder, so the two files go first.
    std::remove(certificate_path.c_str());
    std::remove(key_path.c_str());
    rmdir(folder.c_str());
  }
};

TEST(HttpClient, RefusesAServerCertificateThatIsNotTrusted) {
  // Declared before the server, so the files exist when the server loads them and are removed only
  // after it is gone.
  SelfSignedCertificate certificate;
  httplib::SSLServer server(certificate.certificate_path.c_str(), certificate.key_path.c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/", [](httplib::Request const&, httplib::Response& response) { response.set_content("secret", "text/plain"); });
  // Binding happens before the thread starts, so the port is already known here; the thread only
  // serves on it.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);

  // A client that skips verification gets the page first. This shows that the server works, so the
  // refusal below is due to the certificate and not to a broken setup.
  httplib::SSLClient unverified("127.0.0.1", port);
  unverified.enable_server_certificate_verification(false);
  auto reachable = unverified.Get("/");
  ASSERT_TRUE(reachable);
  EXPECT_EQ(reachable->body, "secret");

  auto response = make_client().send(HttpRequest::get("https://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(response);
  // The TLS handshake counts as part of connecting, so a rejected certificate is a Connect error
  // and no request has been answered.
  EXPECT_EQ(response.error().kind, HttpErrorKind::Connect) << response.error().message;
  EXPECT_THAT(response.error().message, ::testing::HasSubstr("certificate"));
  EXPECT_FALSE(response.error().response_head_received);
  // stop() makes the listening call return; without it the join would wait forever.
  server.stop();
  listener.join();
}

// Puts the default builder back after each test, even one ended early by an ASSERT. The builder is
// shared state and may refer to a test's local variables, so it must not be called once that test
// is over.
class SharedHttpClients : public ::testing::Test {
 protected:
  void TearDown() override { set_http_client_builder_for_testing(nullptr); }
};

TEST_F(SharedHttpClients, BuildOnceAndShareOnePool) {
  std::vector<std::chrono::milliseconds> limits;
  // The lambda records the time limit of each build. It takes no lock, so it relies on the eight
  // concurrent callers below causing a single build.
  set_http_client_builder_for_testing([&](HttpClientOptions options) {
    limits.push_back(options.time_limit);
    return HttpClient::build(options);
  });
  ScriptedHttpServer server;
  server.on("GET", "/x").reply(200, "x").always();

  std::vector<std::thread> callers;
  std::atomic<int> ready = 0;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      if (account_http_client()) ++ready;
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(ready, 8);
  EXPECT_EQ(account_http_client_build_count(), 1);

  ASSERT_TRUE(account_http_client()->send(HttpRequest::get(server.url("/x"))));
  ASSERT_TRUE(account_http_client()->send(HttpRequest::get(server.url("/x"))));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Two separate calls for the account client end up on one connection, so they share a pool and
  // not merely equal settings.
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);

  ASSERT_TRUE(model_http_client());
  EXPECT_EQ(model_http_client()->options().time_limit, 180s);
  EXPECT_EQ(model_http_client_build_count(), 1);
  // The clients are built on first use, so the order is account with 20 s, then model with 180 s.
  // A second build of either would add an entry.
  EXPECT_THAT(limits, ElementsAre(std::chrono::milliseconds(20s), std::chrono::milliseconds(180s)));
}

// A failure is kept like a success: three attempts give the same errors while each builder count
// stays at 1. The account client replaces the cause with a fixed message of its own, and the model
// client passes the builder's error through.
TEST_F(SharedHttpClients, FailedBuildIsRememberedWithoutASecondBuild) {
  set_http_client_builder_for_testing([](HttpClientOptions) -> Result<HttpClient> { return fail("TLS backend unavailable"); });

  for (int attempt = 0; attempt < 3; ++attempt) {
    auto account = account_http_client();
    ASSERT_FALSE(account);
    EXPECT_EQ(account.error(), "无法初始化账号服务连接");
    auto model = model_http_client();
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error(), "TLS backend unavailable");
  }
  EXPECT_EQ(account_http_client_build_count(), 1);
  EXPECT_EQ(model_http_client_build_count(), 1);
}

}  // namespace
}  // namespace orv
