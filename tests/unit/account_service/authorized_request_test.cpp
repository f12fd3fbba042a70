/*
 * Tests authorized_request, which hands the session's token to a request builder, sends the
 * request, and on a refused token renews the session and sends once more. Most tests script a
 * loopback account service, make the call, then compare the result with the tokens that arrived
 * and the number of renewals. The last test runs the same path, from login to renewal, against the
 * dev account service. The service address and the HTTP client builder are replaced globally, so
 * tests that set them themselves put them back at the end.
 */
#include "account_service/authorized_request.h"

#include <atomic>

#include <gtest/gtest.h>

#include "accounts/password_login.h"
#include "accounts/session_credentials.h"
#include "tests/unit/accounts/loopback_account_service.h"
#include "tools/dev-services/dev_services.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackAccountService;
using testing::login_answer;

constexpr std::string_view kQueryLabel = "积分查询";

struct AuthorizedRequestTest : ::testing::Test {
  // service_cell is already built here, because member initialisers run before the constructor's
  // body.
  AuthorizedRequestTest() { service().log_in("alice"); }

  // A fresh service and application, logged in as alice.
  void start_over() {
    // Also discards the scripted answers and recorded requests of the previous case. Route
    // references taken earlier are invalid afterwards, so they are fetched again through the
    // helpers.
    service_cell.reset();
    service_cell.emplace();
    service().log_in("alice");
  }

  Result<Json> points() {
    return authorized_request(service().app, kQueryLabel, [this](HttpClient const&, std::string_view token) {
      // Counts calls of the builder, one for each time authorized_request makes a request. Retries
      // inside the transport do not show up here.
      ++attempts;
      return build_url_get_request(token, "/api/user/points");
    });
  }
  testing::ScriptedRoute& points_route() { return service().server.on("GET", "/api/user/points"); }
  testing::ScriptedRoute& refresh_route() { return service().server.on("POST", "/api/auth/refresh"); }
  std::vector<std::string> bearers() {
    std::vector<std::string> seen;
    for (auto const& request : service().server.requests_to("GET", "/api/user/points")) {
      // A request without the header is kept as an empty entry, so a missing token makes the
      // comparison fail instead of going unnoticed.
      seen.push_back(request.header("Authorization").value_or(""));
    }
    return seen;
  }
  std::size_t refreshes() { return service().server.requests_to("POST", "/api/auth/refresh").size(); }

  // Held in an optional so that start_over() can replace the whole service within one test.
  std::optional<LoopbackAccountService> service_cell{std::in_place};
  LoopbackAccountService& service() { return *service_cell; }
  int attempts = 0;
};

Json const kPoints = {{"success", true}, {"data", {{"points", 5}}}};

TEST_F(AuthorizedRequestTest, AnswersAndRenewals) {
  std::string const unrecognised = "积分查询服务暂时返回了无法识别的数据，请稍后重试";
  struct Case {
    char const* name;
    std::function<void(AuthorizedRequestTest&)> script;
    Result<Json> expected;
    std::vector<std::string> bearers;  // of the points requests, in order
    std::size_t refreshes;
  };
  // Each script queues the service's answers in the order they will be taken. A renewal is
  // expected only when the body parses as JSON and refuses the token; a 401 with plain text fails
  // at parsing, before the token is considered. Every case ends after at most one renewal and one
  // resend.
  Case const cases[] = {
      {"200", [](auto& t) { t.points_route().reply_json(200, kPoints); }, kPoints, {"Bearer at-alice"}, 0},
      {"success false",
       [](auto& t) { t.points_route().reply(200, R"({"success":false,"message":" 积分服务维护中 "})"); },
       fail("积分服务维护中"), {"Bearer at-alice"}, 0},
      {"401, renewal, 200",
       [](auto& t) {
         // The first points request carries at-alice and takes the 401, the renewal stores alice2,
         // and the resend with at-alice2 takes the 200 queued behind.
         t.points_route().reply(401, R"({"code":"access_token_expired"})");
         t.refresh_route().reply_json(200, login_answer("alice2"));
         t.points_route().reply_json(200, kPoints);
       },
       kPoints, {"Bearer at-alice", "Bearer at-alice2"}, 1},
      {"401 twice: the second answer is final",
       [](auto& t) {
         // Both the first request and the resend must be refused; a single 401 would leave the
         // resend to the fallback's answer.
         t.points_route().reply(401, "{}").always();
         t.refresh_route().reply_json(200, login_answer("alice2"));
       },
       fail("积分查询失败（HTTP 401）"), {"Bearer at-alice", "Bearer at-alice2"}, 1},
      {"200 with invalid_access_token",
       [](auto& t) {
         // The status is 200 and success is true, yet the nested code still counts as a refused
         // token.
         t.points_route().reply(200, R"({"success":true,"error":{"code":" invalid_access_token "}})");
         t.refresh_route().reply_json(200, login_answer("alice2"));
         t.points_route().reply_json(200, kPoints);
       },
       kPoints, {"Bearer at-alice", "Bearer at-alice2"}, 1},
      {"HTML 502", [](auto& t) { t.points_route().reply(502, "<html>Bad Gateway</html>", "text/html"); },
       fail(unrecognised), {"Bearer at-alice"}, 0},
      {"204", [](auto& t) { t.points_route().reply(204, ""); }, fail(unrecognised), {"Bearer at-alice"}, 0},
      {"401 without JSON is not renewed", [](auto& t) { t.points_route().reply(401, "Unauthorized", "text/plain"); },
       fail(unrecognised), {"Bearer at-alice"}, 0},
      {"403 is no token refusal", [](auto& t) { t.points_route().reply(403, "{}"); }, fail("积分查询失败（HTTP 403）"),
       {"Bearer at-alice"}, 0},
      {"failed renewal",
       [](auto& t) {
         t.points_route().reply(401, "{}");
         // Without a new token there is nothing to resend, so the call ends with the renewal's own
         // message and one points request.
         t.refresh_route().reply(429, "{}");
       },
       fail("登录刷新请求过于频繁，请稍后重试"), {"Bearer at-alice"}, 1},
      {"resend not answered",
       [](auto& t) {
         t.points_route().reply(401, "{}");
         t.refresh_route().reply_json(200, login_answer("alice2"));
         // Has to last for every try: if the transport repeats a dropped request, a single drop
         // would let the repeat reach the fallback. The 401 queued before it is still taken first.
         t.points_route().drop().always();
       },
       fail("积分查询网络异常，请稍后重试"), {"Bearer at-alice", "Bearer at-alice2"}, 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    c.script(*this);
    // The counter belongs to the fixture and not to the service, so start_over() leaves it alone.
    attempts = 0;
    // Compares whole results, so a case fails on a wrong value as well as on a wrong error text.
    EXPECT_EQ(points(), c.expected);
    auto seen = bearers();
    // A dropped connection may be retried by the transport itself: count distinct attempts.
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(seen, c.bearers);
    // The builder runs once per token, even where the transport sent the same request several
    // times.
    EXPECT_EQ(attempts, static_cast<int>(c.bearers.size()));
    EXPECT_EQ(refreshes(), c.refreshes);
  }
}

TEST_F(AuthorizedRequestTest, WithoutATokenTheRenewalComesFirst) {
  // The session stays logged in but has no access token, so the call must renew before it can
  // build its request.
  ASSERT_TRUE(clear_session_access_token(service().app.session()));
  refresh_route().reply(401, R"({"code":"invalid_refresh_token"})");
  EXPECT_EQ(points().error(), "登录状态已过期，请重新登录");
  // After a refused renewal the points request is not sent at all.
  EXPECT_TRUE(bearers().empty());

  // Renewed, then refused: a second renewal with the token just renewed, and one resend.
  start_over();
  ASSERT_TRUE(clear_session_access_token(service().app.session()));
  // The two renewals are taken in turn: the first yields at-alice2, which the 401 refuses, and the
  // second yields at-alice3 for the resend.
  refresh_route().reply_json(200, login_answer("alice2"));
  refresh_route().reply_json(200, login_answer("alice3"));
  points_route().reply(401, "{}");
  points_route().reply_json(200, kPoints);
  EXPECT_EQ(points(), kPoints);
  EXPECT_EQ(bearers(), (std::vector<std::string>{"Bearer at-alice2", "Bearer at-alice3"}));
  EXPECT_EQ(refreshes(), 2u);
}

TEST_F(AuthorizedRequestTest, AnUnavailableClientEndsTheCallAtOnce) {
  // Every attempt to build a client now fails. The caller sees a fixed message in place of the
  // inner "no TLS".
  set_http_client_builder_for_testing([](HttpClientOptions) -> Result<HttpClient> { return fail("no TLS"); });
  EXPECT_EQ(points().error(), "无法初始化账号服务连接");
  // Covers all routes, so a renewal is ruled out as well.
  EXPECT_TRUE(service().server.requests().empty());
}

// A resend is built afresh from the same inputs: a multipart submission carries the same parts again.
TEST_F(AuthorizedRequestTest, TheBuilderMakesTheResendWithTheRenewedToken) {
  service().server.on("POST", "/api/skill-submissions").reply(401, "{}");
  service().server.on("POST", "/api/skill-submissions").reply(200, R"({"success":true,"id":"7"})");
  refresh_route().reply_json(200, login_answer("alice2"));
  // A large body of non-text bytes, compared in full below, so truncated or altered content would
  // show.
  std::string const archive(100'000, '\x1f');
  int built = 0;
  // The lambda takes the archive by reference and makes new parts on each call, so the resend does
  // not depend on what the first request did with its own.
  auto const answer = authorized_request(service().app, "Skill 投稿", [&](HttpClient const&, std::string_view token) {
    ++built;
    auto request = build_url_post_request(token, "/api/skill-submissions");
    request.header("X-Skill-SHA256", "abc123");
    request.time_limit = std::chrono::seconds(300);
    request.multipart({{"displayName", std::nullopt, std::nullopt, "技能"},
                       {"confirmedSafe", std::nullopt, std::nullopt, "true"},
                       {"archive", "skill.tar.gz", "application/gzip", archive}});
    return request;
  });
  EXPECT_EQ(answer.value()["id"], "7");
  EXPECT_EQ(built, 2);
  auto const sent = service().server.requests_to("POST", "/api/skill-submissions");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer at-alice2");
  for (auto const& request : sent) {
    EXPECT_EQ(request.header("X-Skill-SHA256"), "abc123");
    ASSERT_EQ(request.parts.size(), 3u);
    // The server lists parts by name and not in the order sent, so the archive is looked up by
    // name. The size check before it stops the test if parts are missing.
    auto const archive_part = std::find_if(request.parts.begin(), request.parts.end(), [](auto& p) { return p.name == "archive"; });
    EXPECT_EQ(archive_part->bytes, archive);
    EXPECT_EQ(archive_part->filename, "skill.tar.gz");
  }
}

TEST(AccountServiceRequests, QueryAndBodyLayout) {
  set_account_service_base_url_for_testing("https://accounts.example");
  auto get = build_url_get_request("tok", "/api/public-skills", {{"page", "1"}, {"limit", "20"}, {"search", "a b&c"}});
  EXPECT_EQ(get.method, "GET");
  // The space becomes "+" and the "&" becomes "%26", so "a b&c" stays one value and does not start
  // another parameter.
  EXPECT_EQ(get.url, "https://accounts.example/api/public-skills?page=1&limit=20&search=a+b%26c");
  EXPECT_EQ(get.headers, (HttpHeaders{{"Authorization", "Bearer tok"}}));
  auto post = build_url_post_request("tok", "/api/skill-submissions/7/republish", Json{{"lockVersion", 3}});
  EXPECT_EQ(post.method, "POST");
  // The layout is compared as bytes and without spaces, since the JSON goes out as a raw body.
  EXPECT_EQ(std::get<HttpRawBody>(post.body).bytes, R"({"lockVersion":3})");
  EXPECT_EQ(std::get<HttpRawBody>(post.body).content_type, "application/json");
  set_account_service_base_url_for_testing(std::nullopt);
}

// The whole path against the dev account service: a password login, a call, an expired token renewed once.
TEST(AuthorizedRequestWithDevServices, LoginCallAndRenewal) {
  dev_services::DevServicesOptions options;
  options.first_port = 0;
  auto services = dev_services::DevServices::start(std::move(options)).value();
  testing::TempDir temp;
  testing::AccountsTestApp app(temp.path());
  set_http_client_builder_for_testing([](HttpClientOptions options) {
    // Clears the proxy before the real client is built, so requests go straight to the local
    // service.
    options.proxy = {};
    return HttpClient::build(std::move(options));
  });
  set_account_service_base_url_for_testing(services->account_base_url());

  ::testing::internal::CaptureStderr();
  // What the login writes to stderr is captured and thrown away, which keeps it out of the test
  // output.
  auto status = login_with_password(app, {dev_services::kDemoUsername, dev_services::kDemoPassword, "device-1", false});
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->username, dev_services::kDemoDisplayName);

  auto points = [&] {
    return authorized_request(app, kQueryLabel, [](HttpClient const&, std::string_view token) {
      return build_url_get_request(token, "/api/user/points");
    });
  };
  auto first = points();
  ASSERT_TRUE(first) << first.error();
  // The session still holds its old token, so the next call is refused first and has to renew by
  // itself.
  services->accounts().expire_access_tokens();
  auto second = points();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(first->at("data").at("points"), second->at("data").at("points"));
  // The first call used the token from the login, so the single renewal belongs to the second
  // call.
  EXPECT_EQ(services->accounts().refresh_request_count(), 1u);

  // Both overrides are global and would otherwise carry over into later tests of the same process.
  set_account_service_base_url_for_testing(std::nullopt);
  set_http_client_builder_for_testing(nullptr);
}

}  // namespace
}  // namespace orv
