#include "accounts/dingtalk_oauth_start.h"

#include <gtest/gtest.h>

#include "build_settings.h"
#include "support/form_urlencoded.h"
#include "tests/support/startup_diagnostics_sandbox.h"
#include "tests/unit/accounts/loopback_account_service.h"

namespace orv {
namespace {

using testing::LoopbackAccountService;

// Uses form encoding, the same as the redirect correction does when it re-serialises a query, so a
// rewritten address can be compared with this one as a plain string.
std::string authorize_address(std::string const& state, std::string const& redirect_uri) {
  return "https://login.dingtalk.com/oauth2/auth?" +
         form_urlencoded_serialize({{"client_id", "c"}, {"redirect_uri", redirect_uri}, {"state", state}});
}

// Members are destroyed in reverse order, so the diagnostics sandbox is set up before the service
// and still stands while the service shuts down.
struct DingTalkStartTest : ::testing::Test {
  std::size_t start_requests() { return service.server.requests_to("GET", "/api/auth/dingtalk/start").size(); }
  // Returns the scripted answer by reference so that a test can chain cookies onto it. Without a
  // usable state cookie the start fails whatever the body says.
  testing::ScriptedAnswer& answer_start(int status, Json const& body) {
    return service.server.on("GET", "/api/auth/dingtalk/start").reply_json(status, body);
  }
  // Already on the account service's own origin, so an authorize address built with it passes
  // through without a rewrite.
  std::string callback() { return service.server.url("/api/auth/dingtalk/callback"); }

  testing::StartupDiagnosticsSandbox diagnostics;
  LoopbackAccountService service;
};

TEST_F(DingTalkStartTest, LoginSendsModeAndDeviceAndTakesTheStateFromTheCookie) {
  std::string const address = authorize_address("st-1", callback());
  // The address sits inside a "data" envelope with blanks around it, and the launch must carry it
  // trimmed. The state has to come from the third cookie: the first has another name and the
  // second is not ASCII.
  answer_start(200, Json{{"success", true}, {"data", {{"authorizeUrl", " " + address + " "}}}})
      .cookie("other=1; Path=/")
      .cookie("dingtalk_oauth_state=caf\xc3\xa9; Path=/")
      .cookie("dingtalk_oauth_state=st-1; Path=/api/auth/dingtalk; Max-Age=600; HttpOnly; SameSite=Lax");

  auto launch = start_dingtalk_oauth(service.app, "login", "device 1", std::nullopt);
  ASSERT_TRUE(launch) << launch.error();
  EXPECT_EQ(launch->authorize_url, address);
  EXPECT_EQ(launch->state, "st-1");
  EXPECT_EQ(launch->mode, "login");

  auto const requests = service.server.requests_to("GET", "/api/auth/dingtalk/start");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "mode=login&deviceUuid=device+1");
  // Login runs before there is a session, so no token goes with it; bind is the mode that needs
  // one.
  EXPECT_FALSE(requests[0].header("Authorization"));
  EXPECT_EQ(diagnostics.log_text(), "");  // nothing rewritten, nothing logged
}

TEST_F(DingTalkStartTest, FrontendBaseIsSentOnlyWhenGiven) {
  // This answer has no envelope and spells the field authorize_url, a second accepted shape.
  answer_start(200, Json{{"authorize_url", authorize_address("s", callback())}}).cookie("dingtalk_oauth_state=s");
  ASSERT_TRUE(start_dingtalk_oauth(service.app, "login", "d", "https://localhost:1420/a?b=c"));
  EXPECT_EQ(service.server.requests()[0].query,
            "mode=login&deviceUuid=d&frontendBase=https%3A%2F%2Flocalhost%3A1420%2Fa%3Fb%3Dc");
}

TEST_F(DingTalkStartTest, TheCookieIsLookedForBeforeTheStatus) {
  struct {
    int status;
    Json body;
    // nullopt scripts an answer with no Set-Cookie header at all.
    std::optional<std::string> cookie;
    char const* expected;
  } const cases[] = {
      {500, Json{{"message", "服务维护中"}}, std::nullopt, "钉钉登录服务未返回 state Cookie"},
      {200, Json{{"authorizeUrl", authorize_address("s", "x")}}, "dingtalk_oauth_state=caf\xc3\xa9",
       "钉钉登录服务未返回 state Cookie"},
      {500, Json{{"message", " 服务维护中 "}}, "dingtalk_oauth_state=s", "服务维护中"},
      {500, Json{{"detail", "x"}}, "dingtalk_oauth_state=s", "钉钉 OAuth失败（HTTP 500）"},
      {200, Json{{"success", false}}, "dingtalk_oauth_state=s", "钉钉 OAuth失败（HTTP 200）"},
      {200, Json{{"data", {{"url", "x"}}}}, "dingtalk_oauth_state=s", "钉钉 OAuth 未返回授权地址"},
      {200, Json{{"authorizeUrl", "https://login.dingtalk.com/a?state=other&state=s"}}, "dingtalk_oauth_state=s",
       "钉钉 OAuth state 与 Cookie 不一致"},
      {200, Json{{"authorizeUrl", "https://login.dingtalk.com/a?state="}}, "dingtalk_oauth_state=",
       "钉钉 OAuth state 与 Cookie 不一致"},
      {200, Json{{"authorizeUrl", "no url"}}, "dingtalk_oauth_state=s", "钉钉授权地址无效"},
  };
  // The rows follow the order of the checks. A 500 without a cookie reports the missing cookie,
  // and the service's own message is lost. With a cookie, the trimmed message is used, or a
  // general text with the HTTP status if there is none; "success": false fails even at status 200.
  // Then come a missing address, a state mismatch and an address that does not parse.
  for (auto const& c : cases) {
    // Must be a reference: the cookie is added to the answer the server already holds.
    auto& answer = answer_start(c.status, c.body);
    if (c.cookie) {
      answer.cookie(*c.cookie);
    }
    EXPECT_EQ(start_dingtalk_oauth(service.app, "login", "d", std::nullopt).error(), c.expected) << c.body.dump();
  }
}

// A body that breaks after the head is a read failure in the answers' own words; no answer at all is a send
// failure.
TEST_F(DingTalkStartTest, ABrokenBodyIsAReadFailure) {
  // Status 200 and the cookie arrive intact and the JSON breaks off, so the call gets past the
  // cookie check before it fails.
  answer_start(200, Json::object()).chunk("{\"success\":").drop_after_chunks().cookie("dingtalk_oauth_state=s");
  EXPECT_EQ(start_dingtalk_oauth(service.app, "login", "d", std::nullopt).error(), "钉钉 OAuth响应读取失败，请稍后重试");
  service.server.on("GET", "/api/auth/dingtalk/start").drop();
  // Only the fixed prefix is compared; what follows it is not pinned down here.
  EXPECT_TRUE(start_dingtalk_oauth(service.app, "login", "d", std::nullopt).error().starts_with("无法启动钉钉登录："));
}

TEST_F(DingTalkStartTest, ACallbackOnTheAuthHostIsMovedToTheAccountServiceAndLogged) {
  // The auth host comes from the build settings, since the call under test takes no hosts argument
  // that a test could replace.
  std::string const auth_callback = "https://" + std::string(build_settings::kAuthHost) + "/api/auth/dingtalk/callback";
  answer_start(200, Json{{"authorizeUrl", authorize_address("st", auth_callback)}}).cookie("dingtalk_oauth_state=st");

  auto launch = start_dingtalk_oauth(service.app, "login", "d", std::nullopt);
  ASSERT_TRUE(launch) << launch.error();
  // The callback moves from https on the auth host to the loopback origin, scheme and port
  // included, while client_id and state stay as they were.
  EXPECT_EQ(launch->authorize_url, authorize_address("st", callback()));
  EXPECT_NE(diagnostics.log_text().find(
                "[dingtalk-oauth] callback-host-fallback: redirect_uri rewritten to 127.0.0.1 (DingTalk allowlist pending)"),
            std::string::npos)
      << diagnostics.log_text();
}

TEST_F(DingTalkStartTest, BindSendsTheSessionTokenOrTheRefreshFailure) {
  answer_start(200, Json{{"authorizeUrl", authorize_address("s", callback())}}).cookie("dingtalk_oauth_state=s").always();
  (void)set_session_access_token(service.app.session(), "at-alice");
  ASSERT_TRUE(start_dingtalk_oauth(service.app, "bind", "d", std::nullopt));
  EXPECT_EQ(service.server.requests()[0].header("Authorization"), "Bearer at-alice");

  // No token and no login to renew: the renewal's text, and no start request.
  (void)clear_session_access_token(service.app.session());
  // Forgets the first bind's request, so the count below covers the second attempt alone.
  service.server.clear_requests();
  EXPECT_EQ(start_dingtalk_oauth(service.app, "bind", "d", std::nullopt).error(), "未找到已保存的登录状态");
  EXPECT_EQ(start_requests(), 0u);
}

TEST_F(DingTalkStartTest, ACommandRefusesBadArgumentsBeforeAnyRequest) {
  // A request that slipped through would be answered with 500 and recorded, and the final check on
  // the request list would catch it.
  service.server.fallback().status(500).always();
  struct {
    char const* mode;
    char const* device;
    std::optional<std::string> frontend_base;
    char const* expected;
  } const cases[] = {
      {"logout", "d", std::nullopt, "钉钉 OAuth 模式必须为 login 或 bind"},
      {" Bind ", " \t", std::nullopt, "设备标识必须是 1-128 字符"},
      {"LOGIN", "d", "http://localhost/", "frontendBase 必须是受信任的 HTTPS 地址"},
      {"login", "d", "::", "frontendBase 不是合法 URL"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(dingtalk_oauth_start(service.app, c.mode, c.device, c.frontend_base).error(), c.expected) << c.mode;
  }
  EXPECT_TRUE(service.server.requests().empty());
}

TEST_F(DingTalkStartTest, WithoutAWindowTheCommandAnswersTheWindowFailure) {
  answer_start(200, Json{{"authorizeUrl", authorize_address("s", callback())}}).cookie("dingtalk_oauth_state=s");
  // The headless application cannot build remote windows, so the command completes the start and
  // then fails at its last step.
  EXPECT_EQ(dingtalk_oauth_start(service.app, " Login ", "d", "  ").error(),
            "无法创建钉钉登录窗口：this host cannot show remote pages");
  // The request carries the cleaned values: " Login " became "login", and a blank frontend base is
  // left out instead of being sent empty.
  EXPECT_EQ(service.server.requests()[0].query, "mode=login&deviceUuid=d");
}

}  // namespace
}  // namespace orv
