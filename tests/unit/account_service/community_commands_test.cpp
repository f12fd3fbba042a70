/*
 * Tests the two community commands, a general request and an image upload, from their JSON input
 * to the bytes a server receives. One scripted server plays the community service and another the
 * account service, which comes into play when a token has to be renewed. The fixture sends calls
 * through the dispatcher, waits for the answer and then reads both servers' records. The community
 * base URL and the HTTP client builder are set outside the fixture's objects, and start_over
 * replaces both servers, so replies must be scripted after it. The last test leaves the scripts
 * behind and runs a whole session against the dev services.
 */
#include "account_service/community_commands.h"

#include <future>

#include <gtest/gtest.h>

#include "account_service/community_address.h"
#include "accounts/local_vault.h"
#include "accounts/password_login.h"
#include "accounts/session_credentials.h"
#include "accounts/session_refresh.h"
#include "dispatch/command_dispatcher.h"
#include "shell/command_registration.h"
#include "tests/unit/accounts/loopback_account_service.h"
#include "tools/dev-services/account_service.h"
#include "tools/dev-services/dev_services.h"

namespace orv {
namespace {

using testing::LoopbackAccountService;
using testing::login_answer;
using testing::ReceivedRequest;

// The default answer of the community server; a command that succeeds must return it whole.
Json const kOk = {{"success", true}, {"data", {{"items", Json::array()}}}};

// Builds search texts and ids exactly at a limit or one past it.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// The account service and the community service each played by a scripted loopback server; the commands are
// reached through the dispatcher as the interface reaches them. Logged in as alice unless started over.
struct CommunityTest : ::testing::Test {
  // The dispatcher starts without an app; start_over attaches one, so the same dispatcher serves
  // whichever app is current.
  CommunityTest() {
    DispatcherOptions options;
    register_all_commands(options.handlers);
    // Each task runs on a thread of its own, which lets call() block the test thread while the
    // work goes on.
    options.executor = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
    dispatcher.emplace(std::move(options));
    start_over(true);
  }
  // The override is not owned by the fixture and would otherwise point later tests at a server
  // that is gone.
  ~CommunityTest() override { set_community_base_url_for_testing(std::nullopt); }

  // Replaces both servers and the app, so earlier scripts, recorded requests and session changes
  // are gone, and references to old routes no longer hold.
  void start_over(bool logged_in) {
    accounts.reset();
    community.reset();
    accounts.emplace();
    community.emplace();
    // Routes without a script of their own answer with kOk, so tests script just the replies that
    // differ.
    community->fallback().status(200).body(kOk.dump(), "application/json");
    if (logged_in) accounts->log_in("alice");
    // Has to follow the creation of the server, whose address is known only then.
    set_community_base_url_for_testing(community->url());
    // Points the dispatcher at the new app; without it, calls would still go to the one destroyed
    // above.
    dispatcher->attach(accounts->app.handle());
  }

  // Wraps the input as the command's single argument and turns the callback into a blocking call.
  // The promise is shared so that copies of the callback still fulfil the same one.
  Result<Json> call(std::string name, Json const& input) {
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto answer = promise->get_future();
    dispatcher->handle({std::move(name), Json{{"input", input}}, "main", "app://localhost"},
                       [promise](Result<Json> result) { promise->set_value(std::move(result)); });
    return answer.get();
  }
  // A missing body leaves the member out entirely, which is a different input from a body of null.
  Result<Json> request(std::string path, std::string method, std::optional<Json> body = std::nullopt) {
    Json input{{"path", std::move(path)}, {"method", std::move(method)}};
    if (body) input["body"] = *body;
    return call("community_request", input);
  }
  // Reads each byte as unsigned: as a signed char, 0x89 would become -119 instead of 137 and be
  // refused as not a u8.
  static Json byte_array(std::string const& bytes) {
    Json array = Json::array();
    for (unsigned char byte : bytes) array.push_back(byte);
    return array;
  }
  Result<Json> upload(std::string media_type, std::string const& bytes) {
    return call("community_upload_image", Json{{"mediaType", std::move(media_type)}, {"bytes", byte_array(bytes)}});
  }

  // Lives on the account server, not the community one, because renewals go there.
  testing::ScriptedRoute& refresh_route() { return accounts->server.on("POST", "/api/auth/refresh"); }
  // Counts the renewals that reached the account server since the last start_over.
  std::size_t refreshes() { return accounts->server.requests_to("POST", "/api/auth/refresh").size(); }
  // One entry per request in order of arrival; "-" marks a request without the header, so it
  // cannot be confused with an empty value.
  std::vector<std::string> bearers() {
    std::vector<std::string> seen;
    for (auto const& request : community->requests()) seen.push_back(request.header("Authorization").value_or("-"));
    return seen;
  }

  std::optional<CommandDispatcher> dispatcher;
  // Optional so that start_over can destroy and rebuild it within one test.
  std::optional<LoopbackAccountService> accounts;
  std::optional<testing::ScriptedHttpServer> community;
};

// Checks path, method and body together: either exactly one request arrives in the expected form,
// or the refusal text comes back and nothing arrives.
TEST_F(CommunityTest, RequestsAsTheServiceReceivesThem) {
  std::string const unsupported = "不支持的Lumarel请求路径";
  std::string const path_invalid = "Lumarel请求路径无效";
  std::string const method_text = "Lumarel仅支持读取、发布和删除操作";
  struct Sent {
    std::string method;
    std::string target;
    std::optional<std::string> body;  // with Content-Type application/json; nothing: no body at all
  };
  struct Case {
    std::string path;
    std::string method;
    std::optional<Json> body;
    // The alternative held selects which checks run in the loop below.
    std::variant<Sent, std::string> expected;  // the request received, or the refusal
  };
  // Whitespace around the path is trimmed. Bodies go out with POST alone: GET and DELETE drop a
  // given one, and a POST without one sends the JSON text null. Methods are matched by exact case,
  // so "get" is refused like PUT. The object body arrives with its keys sorted, kind before title.
  Case const cases[] = {
      {"/api/community/posts?kind=help&q=abc", "GET", {}, Sent{"GET", "/api/community/posts?kind=help&q=abc", {}}},
      {" \t/api/community/overview\n", "GET", {}, Sent{"GET", "/api/community/overview", {}}},
      {"/api/community/posts?q=" + repeated("啊", 40), "GET", {},
       Sent{"GET", "/api/community/posts?q=" + repeated("%E5%95%8A", 40), {}}},
      {"/api/community/posts?q=" + repeated("a", 41), "GET", {}, unsupported},
      {"/api/community/posts?q=", "GET", {}, unsupported},
      {"/api/community/posts?kind=news", "GET", {}, unsupported},
      {"/api/community/me?x=1", "GET", {}, unsupported},
      {"/api/community/me?", "GET", {}, unsupported},
      {"/api/community/posts/", "GET", {}, unsupported},
      {"/api/community/posts/42/", "GET", {}, Sent{"GET", "/api/community/posts/42/", {}}},
      {"/api/community/posts/42?kind=help", "GET", {}, unsupported},
      {"/api/community/posts/a%2Fb", "GET", {}, unsupported},
      {"/api/community/posts/" + repeated("x", 128), "GET", {}, Sent{"GET", "/api/community/posts/" + repeated("x", 128), {}}},
      {"/api/community/posts/" + repeated("x", 129), "GET", {}, unsupported},
      {"/api/community/posts/帖子/replies", "GET", {},
       Sent{"GET", "/api/community/posts/%E5%B8%96%E5%AD%90/replies", {}}},
      {"/api/community/posts/42/replies/7", "DELETE", {}, Sent{"DELETE", "/api/community/posts/42/replies/7", {}}},
      {"/api/community/posts/42", "DELETE", Json{{"ignored", true}}, Sent{"DELETE", "/api/community/posts/42", {}}},
      {"/api/community/overview", "GET", Json{{"ignored", true}}, Sent{"GET", "/api/community/overview", {}}},
      {"/api/community/posts/42/like", "POST", {}, Sent{"POST", "/api/community/posts/42/like", "null"}},
      {"/api/community/posts", "POST", Json{{"title", "标题"}, {"kind", "help"}},
       Sent{"POST", "/api/community/posts", R"({"kind":"help","title":"标题"})"}},
      {"/api/community/posts/42/replies", "POST", Json("text"), Sent{"POST", "/api/community/posts/42/replies", R"("text")"}},
      {"/api/community/posts/42/replies/7", "PUT", {}, method_text},
      {"/api/community/overview", "get", {}, method_text},
      {"/api/community/overview", "", {}, method_text},
      {"api/community/overview", "GET", {}, path_invalid},
      {"127.0.0.1/api/community/overview", "GET", {}, path_invalid},
      {"//evil.example/api/community/overview", "GET", {}, unsupported},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // One server serves the whole table, so each row starts with an empty record.
    community->clear_requests();
    auto const answer = request(c.path, c.method, c.body);
    auto const received = community->requests();
    if (auto const* refusal = std::get_if<std::string>(&c.expected)) {
      EXPECT_EQ(answer, fail(*refusal));
      EXPECT_TRUE(received.empty());
      continue;
    }
    auto const& expected = std::get<Sent>(c.expected);
    EXPECT_EQ(answer, kOk);
    // Stops the test here if nothing arrived, because the lines below index the first request.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, expected.method);
    EXPECT_EQ(received[0].target, expected.target);
    EXPECT_EQ(received[0].header("Authorization"), "Bearer at-alice");
    if (expected.body) {
      EXPECT_EQ(received[0].body, *expected.body);
      EXPECT_EQ(received[0].header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(received[0].body, "");
      EXPECT_EQ(received[0].header("Content-Type"), std::nullopt);
    }
  }
  // The token at-alice was accepted throughout, so no row may have caused a renewal.
  EXPECT_EQ(refreshes(), 0u);
}

// A refused token is renewed once and the request sent once more; whatever comes after that is
// final.
TEST_F(CommunityTest, AnswersAndTheOneRenewal) {
  // Looks the route up at each use, since start_over replaces the server between cases and a
  // stored reference would dangle.
  auto overview = [&]() -> testing::ScriptedRoute& { return community->on("GET", "/api/community/overview"); };
  // Differs from kOk, so this answer can only have come from the scripted resend and not from the
  // fallback.
  Json const second = {{"success", true}, {"data", {{"counts", {{"posts", 2}}}}}};
  struct Case {
    char const* name;
    std::function<void()> script;
    Result<Json> expected;
    std::vector<std::string> bearers;
    std::size_t refreshes;
  };
  Case const cases[] = {
      {"success false", [&] { overview().reply(200, R"({"success":false,"message":" 社区维护中 "})"); },
       fail("社区维护中"), {"Bearer at-alice"}, 0},
      {"500 without message", [&] { overview().reply(500, "{}"); }, fail("Lumarel失败（HTTP 500）"), {"Bearer at-alice"}, 0},
      {"not JSON", [&] { overview().reply(502, "<html>", "text/html"); },
       fail("Lumarel服务暂时返回了无法识别的数据，请稍后重试"), {"Bearer at-alice"}, 0},
      {"401, renewal, resend",
       [&] {
         // The order matters: the refusal is used up by at-alice, and the reply queued after it
         // waits for the request with at-alice2.
         overview().reply(401, R"({"code":"access_token_expired"})");
         refresh_route().reply_json(200, login_answer("alice2"));
         overview().reply_json(200, second);
       },
       second, {"Bearer at-alice", "Bearer at-alice2"}, 1},
      {"refused twice: the second answer is final",
       [&] {
         // Refuses the renewed token as well; a count of one renewal shows that the client does
         // not loop.
         overview().reply(401, "{}").always();
         refresh_route().reply_json(200, login_answer("alice2"));
       },
       fail("Lumarel失败（HTTP 401）"), {"Bearer at-alice", "Bearer at-alice2"}, 1},
      {"renewal refused",
       [&] {
         // HTTP 200 with the code invalid_access_token counts as a refused token too. The renewal
         // then fails, its text becomes the answer, and there is no resend.
         overview().reply(200, R"({"success":false,"code":"invalid_access_token"})");
         refresh_route().reply(429, "{}");
       },
       fail("登录刷新请求过于频繁，请稍后重试"), {"Bearer at-alice"}, 1},
      {"not answered", [&] { overview().drop().always(); }, fail("Lumarel网络异常，请稍后重试"), {"Bearer at-alice"}, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Comes before the script, which would otherwise be written to servers about to be destroyed.
    start_over(true);
    c.script();
    EXPECT_EQ(request("/api/community/overview", "GET"), c.expected);
    auto seen = bearers();
    // A dropped connection may be retried by the transport itself: count distinct attempts.
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    // Only neighbours were merged: at-alice, at-alice, at-alice2 becomes two entries, so the order
    // of the tokens still counts.
    EXPECT_EQ(seen, c.bearers);
    EXPECT_EQ(refreshes(), c.refreshes);
  }
}

// For general requests a token is wanted but not required: when no token can be had, the request
// goes out anonymously.
TEST_F(CommunityTest, WithoutASessionRequestsGoWithoutAToken) {
  // The renewal fails (no login on this device): the request goes without an Authorization header.
  start_over(false);
  EXPECT_EQ(request("/api/community/overview", "GET"), kOk);
  EXPECT_EQ(bearers(), std::vector<std::string>{"-"});

  // The service wants a token after all: the second renewal's failure is the answer.
  community->on("GET", "/api/community/me").reply(401, R"({"success":false,"message":"请先登录"})");
  // Two renewals fail here, one before the send and one after the 401. The first is passed over;
  // the second becomes the answer and takes precedence over the service's own message.
  EXPECT_EQ(request("/api/community/me", "GET"), fail(std::string(kVaultNothingSavedText)));

  // The method is checked once the token question is settled.
  community->clear_requests();
  // Still without a login, so the failed renewal does not hide the method error, and the method is
  // refused before anything is sent.
  EXPECT_EQ(request("/api/community/overview", "PATCH").error(), "Lumarel仅支持读取、发布和删除操作");
  EXPECT_TRUE(community->requests().empty());

  // A session without an access token renews first and uses the renewed one.
  start_over(true);
  // Removes the access token alone; the saved login stays, so the renewal has something to work
  // with.
  ASSERT_TRUE(clear_session_access_token(accounts->app.session()));
  refresh_route().reply_json(200, login_answer("alice2"));
  EXPECT_EQ(request("/api/community/me", "GET"), kOk);
  // A single entry shows that the renewal came first, not after a refused attempt.
  EXPECT_EQ(bearers(), std::vector<std::string>{"Bearer at-alice2"});
  EXPECT_EQ(refreshes(), 1u);
}

// Both commands must report a bad address or a client that cannot be built in the same words,
// before any request leaves.
TEST_F(CommunityTest, BaseUrlAndClientFailuresComeBeforeAnySend) {
  set_community_base_url_for_testing("http://community.example");
  EXPECT_EQ(request("/api/community/overview", "GET").error(), "Lumarel服务必须使用 HTTPS（本机地址除外）");
  EXPECT_EQ(upload("image/png", "x").error(), "Lumarel服务必须使用 HTTPS（本机地址除外）");
  set_community_base_url_for_testing("");
  EXPECT_EQ(request("/api/community/overview", "GET").error(), "Lumarel服务地址无效");
  // Restores a usable address, trailing slash included, so that the next failure can only come
  // from the client builder.
  set_community_base_url_for_testing(community->url() + "/");
  // The builder's own text "no TLS" does not reach the caller; a fixed text replaces it.
  set_http_client_builder_for_testing([](HttpClientOptions) -> Result<HttpClient> { return fail("no TLS"); });
  EXPECT_EQ(request("/api/community/overview", "GET").error(), "无法初始化账号服务连接");
  EXPECT_EQ(upload("image/png", "x").error(), "无法初始化账号服务连接");
  EXPECT_TRUE(community->requests().empty());
  EXPECT_EQ(refreshes(), 0u);
}

// Covers the checks made before an upload, and that accepted bytes arrive unchanged.
TEST_F(CommunityTest, UploadLimitsAndMediaTypes) {
  std::string const size_text = "单张图片必须小于 8 MB";
  std::string const type_text = "仅支持 JPEG、PNG、WebP 或 GIF 图片";
  // Mixes bytes that text handling tends to damage: values above 127, line ends, a NUL and 0xff.
  std::string binary = "\x89PNG\r\n\x1a\n";
  // Added separately because appending a literal would stop at the NUL.
  binary.push_back('\0');
  binary += "\xff\x7f";
  struct Case {
    std::string media_type;
    std::string bytes;
    std::optional<std::string> refusal;
  };
  // Media types are compared as exact text: other case, a trailing space or a parameter is
  // refused. An empty image with an unsupported type reports the size, as size is checked before
  // type.
  Case const cases[] = {
      {"image/png", "", size_text},
      {"image/png", "x", {}},
      {"image/bmp", "", size_text},  // the size is checked first
      {"image/png", binary, {}},
      {"image/gif", "GIF89a", {}},
      {"image/jpeg", "\xff\xd8\xff", {}},
      {"image/webp", "RIFF", {}},
      {"image/jpg", "x", type_text},
      {"IMAGE/PNG", "x", type_text},
      {"image/png ", "x", type_text},
      {"image/png; charset=binary", "x", type_text},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.media_type + " " + std::to_string(c.bytes.size()));
    community->clear_requests();
    auto const answer = upload(c.media_type, c.bytes);
    auto const received = community->requests();
    if (c.refusal) {
      EXPECT_EQ(answer, fail(*c.refusal));
      EXPECT_TRUE(received.empty());
      continue;
    }
    EXPECT_EQ(answer, kOk);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].target, "/api/community/uploads/images");
    // The media type given becomes the header of the request; the body is the raw image, not JSON.
    EXPECT_EQ(received[0].header("Content-Type"), c.media_type);
    EXPECT_EQ(received[0].header("Authorization"), "Bearer at-alice");
    // Compared inside EXPECT_TRUE so that a failure does not print binary data.
    EXPECT_TRUE(received[0].body == c.bytes);
  }

  // The limits themselves, without carrying megabytes through the JSON of a call.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{8'388'608}, std::size_t{8'388'609}}) {
    SCOPED_TRACE(size);
    CommunityImageUploadInput const input{"image/jpeg", std::string(size, '\x5a')};
    // The limit is inclusive: 8 × 1024 × 1024 = 8388608 bytes pass, one more is refused, and so is
    // an empty image.
    bool const accepted = size == 1 || size == 8'388'608;
    EXPECT_EQ(check_community_image(input), accepted ? Status() : fail(size_text));
    if (size == 8'388'608) {
      community->clear_requests();
      // Calls the upload function directly, past the dispatcher and the array of numbers, to send
      // the largest image for real.
      EXPECT_EQ(community_upload_image_blocking(accounts->app, input), kOk);
      ASSERT_EQ(community->requests().size(), 1u);
      EXPECT_TRUE(community->requests()[0].body == input.bytes);
    }
  }
}

// Unlike general requests, an upload is never sent anonymously.
TEST_F(CommunityTest, UploadsNeedAToken) {
  // No login: the renewal's failure is the answer and nothing is sent.
  start_over(false);
  EXPECT_EQ(upload("image/png", "x").error(), kVaultNothingSavedText);
  EXPECT_TRUE(community->requests().empty());

  // A refused token: renewed once, the same bytes sent again with the new one.
  start_over(true);
  // The reference stays usable until the next start_over. Its two replies serve the refused
  // attempt and the resend.
  auto& route = community->on("POST", "/api/community/uploads/images");
  route.reply(401, R"({"success":false,"code":"access_token_expired"})");
  route.reply(200, R"({"success":true,"data":{"url":"https://c.example/i/1"}})");
  refresh_route().reply_json(200, login_answer("alice2"));
  // Large enough to make the resend meaningful: the image must still be complete after the first
  // attempt has sent it.
  std::string const image(300'000, '\x01');
  auto const answer = upload("image/webp", image);
  EXPECT_EQ(answer.value()["data"]["url"], "https://c.example/i/1");
  EXPECT_EQ(bearers(), (std::vector<std::string>{"Bearer at-alice", "Bearer at-alice2"}));
  // Holds for both attempts, since the list of tokens above has shown that there were two.
  for (auto const& received : community->requests()) EXPECT_TRUE(received.body == image);

  // A failed renewal after a refusal is the answer; the label of uploads opens the service's texts.
  start_over(true);
  community->on("POST", "/api/community/uploads/images").reply(401, "{}");
  // An invalid refresh token means the login itself is over, so the text asks for a new login and
  // does not mention the image.
  refresh_route().reply(401, R"({"code":"invalid_refresh_token"})");
  EXPECT_EQ(upload("image/gif", "x").error(), "登录状态已过期，请重新登录");
  community->on("POST", "/api/community/uploads/images").reply(503, "{}");
  // Puts a token back after the failed renewal, so the next upload gets as far as the 503 and does
  // not depend on another renewal.
  ASSERT_TRUE(set_session_access_token(accounts->app.session(), "at-alice"));
  EXPECT_EQ(upload("image/gif", "x").error(), "社区图片上传失败（HTTP 503）");
  // With the connection dropped there is no status to name, so the text comes without an HTTP
  // code.
  community->on("POST", "/api/community/uploads/images").drop().always();
  EXPECT_EQ(upload("image/gif", "x").error(), "社区图片上传失败，请稍后重试");
}

// Inputs may be an object or an array in member order; malformed ones are refused with the exact
// text and without a request.
TEST_F(CommunityTest, InputRecords) {
  // The array form, in the order of the records' members.
  EXPECT_EQ(call("community_request", Json::array({"/api/community/posts/42/like", "POST"})), kOk);
  // The array stops after the method, and the missing third element is treated as a null body.
  EXPECT_EQ(community->requests().back().body, "null");
  EXPECT_EQ(call("community_request", Json::array({"/api/community/posts", "POST", {{"a", 1}}})), kOk);
  EXPECT_EQ(community->requests().back().body, R"({"a":1})");
  // An explicit null body gives the same result as a missing one, and the unknown member x is
  // ignored.
  EXPECT_EQ(call("community_request", Json{{"path", "/api/community/posts"}, {"method", "POST"}, {"body", nullptr}, {"x", 1}}),
            kOk);
  EXPECT_EQ(community->requests().back().body, "null");
  // 71, 73, 70 are the character codes of "GIF", which must arrive as three raw bytes.
  auto const array_upload = call("community_upload_image", Json::array({"image/gif", Json::array({71, 73, 70})}));
  EXPECT_EQ(array_upload, kOk) << (array_upload ? array_upload->dump() : array_upload.error());
  EXPECT_EQ(community->requests().back().body, "GIF");

  std::string const prefix = "invalid args `input` for command `community_request`: ";
  std::string const upload_prefix = "invalid args `input` for command `community_upload_image`: ";
  struct Case {
    char const* command;
    Json input;
    std::string expected;
  };
  // Whole messages are compared, so wording, quoting and the order of checks are all pinned. Bytes
  // must be integers from 0 to 255, hence 256, -1 and 1.5 fail, each in its own way, and a string
  // is not accepted in place of the array.
  Case const cases[] = {
      {"community_request", Json{{"path", "/api/community/me"}}, prefix + "missing field `method`"},
      {"community_request", Json{{"path", 5}, {"method", "GET"}}, prefix + "invalid type: integer `5`, expected a string"},
      {"community_request", Json::array({"/api/community/me"}),
       prefix + "invalid length 1, expected struct CommunityRequestInput with 3 elements"},
      {"community_request", Json("GET /api/community/me"),
       prefix + "invalid type: string \"GET /api/community/me\", expected struct CommunityRequestInput"},
      {"community_upload_image", Json{{"bytes", Json::array({1})}}, upload_prefix + "missing field `mediaType`"},
      {"community_upload_image", Json{{"mediaType", "image/png"}, {"bytes", Json::array({1, 256})}},
       upload_prefix + "invalid value: integer `256`, expected u8"},
      {"community_upload_image", Json{{"mediaType", "image/png"}, {"bytes", Json::array({-1})}},
       upload_prefix + "invalid value: integer `-1`, expected u8"},
      {"community_upload_image", Json{{"mediaType", "image/png"}, {"bytes", Json::array({1.5})}},
       upload_prefix + "invalid type: floating point `1.5`, expected u8"},
      {"community_upload_image", Json{{"mediaType", "image/png"}, {"bytes", "aGk="}},
       upload_prefix + "invalid type: string \"aGk=\", expected a sequence"},
  };
  // Removes the accepted requests from above, which would otherwise break the final check for an
  // empty record.
  community->clear_requests();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.input.dump());
    auto const answer = call(c.command, c.input);
    EXPECT_EQ(answer, fail(c.expected)) << (answer ? answer->dump() : answer.error());
  }
  EXPECT_TRUE(community->requests().empty());
}

// The dev services' community stand-in speaks what the client sends: reading without a login, a login,
// writing, an image upload of the largest size, and an expired token renewed once.
TEST(CommunityWithDevServices, ReadWriteUploadAndRenewal) {
  dev_services::DevServicesOptions options;
  // The addresses are read back from the running services below, so no fixed port is assumed.
  options.first_port = 0;
  auto services = dev_services::DevServices::start(std::move(options)).value();
  testing::TempDir temp;
  // Declared before the app so that the directory is removed after the app has been destroyed.
  testing::AccountsTestApp app(temp.path());
  // Empties the proxy options before building the client, so that a proxy passed in is not used
  // for these local services.
  set_http_client_builder_for_testing([](HttpClientOptions options) {
    options.proxy = {};
    return HttpClient::build(std::move(options));
  });
  set_account_service_base_url_for_testing(services->account_base_url());
  // The added slash shows that a base with a trailing slash works in real requests as well.
  set_community_base_url_for_testing(services->community_base_url() + "/");

  ::testing::internal::CaptureStderr();
  // Runs before the login on purpose: the app has no token yet, so the service must answer an
  // anonymous read.
  auto const anonymous = send_community_request(app, {"/api/community/posts?kind=help", "GET", std::nullopt});
  auto status = login_with_password(app, {dev_services::kDemoUsername, dev_services::kDemoPassword, "device-1", false});
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(anonymous) << anonymous.error();
  EXPECT_EQ(anonymous->at("data").at("items").size(), 1u);
  ASSERT_TRUE(status) << status.error();

  // Sends exactly the largest size allowed, so the service's own limit has to be at least as high
  // as the client's.
  auto image = community_upload_image_blocking(app, {"image/png", std::string(kMaxCommunityImageBytes, '\x42')});
  ASSERT_TRUE(image) << image.error();
  // The post created next refers to this address, which is why the upload comes first.
  std::string const image_url = image->at("data").at("url");

  auto post = send_community_request(
      app, {"/api/community/posts", "POST", Json{{"kind", "discussion"}, {"title", "新帖"}, {"content", "内容"}, {"images", {image_url}}}});
  ASSERT_TRUE(post) << post.error();
  std::string const id = post->at("data").at("id");
  // Only the service changes its mind: the client still holds the old token and learns of the
  // expiry when the like is refused.
  services->accounts().expire_access_tokens();
  auto liked = send_community_request(app, {"/api/community/posts/" + id + "/like", "POST", std::nullopt});
  ASSERT_TRUE(liked) << liked.error();
  // The like went out twice, refused and then resent, but may count once.
  EXPECT_EQ(liked->at("data").at("likeCount"), 1);
  // Exactly one renewal so far; the refused like caused it.
  EXPECT_EQ(services->accounts().refresh_request_count(), 1u);

  auto reply = send_community_request(app, {"/api/community/posts/" + id + "/replies", "POST", Json{{"content", "回复"}}});
  ASSERT_TRUE(reply) << reply.error();
  std::string const reply_id = reply->at("data").at("id");
  auto mine = send_community_request(app, {"/api/community/me", "GET", std::nullopt});
  ASSERT_TRUE(mine) << mine.error();
  // Read while the reply exists; the steps that follow remove its like and then the reply.
  EXPECT_EQ(mine->at("data").at("replies").size(), 1u);
  EXPECT_TRUE(send_community_request(app, {"/api/community/posts/" + id + "/replies/" + reply_id + "/like", "DELETE", std::nullopt}));
  EXPECT_TRUE(send_community_request(app, {"/api/community/posts/" + id + "/replies/" + reply_id, "DELETE", std::nullopt}));
  auto again = send_community_request(app, {"/api//community/posts//" + id + "/", "GET", std::nullopt});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->at("data").at("replies").size(), 0u);
  // The trailing slash after the id is accepted for DELETE as it is for GET.
  auto deleted = send_community_request(app, {"/api/community/posts/" + id + "/", "DELETE", std::nullopt});
  ASSERT_TRUE(deleted) << deleted.error();
  // The text comes from the service, which shows that its own message is passed on for a post that
  // no longer exists.
  EXPECT_EQ(send_community_request(app, {"/api/community/posts/" + id, "GET", std::nullopt}).error(), "帖子不存在或已删除");
  auto overview = send_community_request(app, {"/api/community/overview", "GET", std::nullopt});
  ASSERT_TRUE(overview) << overview.error();

  // These three settings outlast the test's local objects; left in place, they would send later
  // tests in the process to services that have stopped.
  set_community_base_url_for_testing(std::nullopt);
  set_account_service_base_url_for_testing(std::nullopt);
  set_http_client_builder_for_testing(nullptr);
}

}  // namespace
}  // namespace orv
