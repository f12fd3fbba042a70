#include "accounts/session_refresh.h"

#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "account_service/authorized_request.h"
#include "accounts/credential_repair.h"
#include "accounts/local_vault.h"
#include "accounts/login_response.h"
#include "accounts/provider_commands.h"
#include "accounts/provider_settings.h"
#include "support/files.h"
#include "tests/support/file_faults.h"
#include "tests/unit/accounts/loopback_account_service.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackAccountService;
using testing::login_answer;

std::vector<testing::ReceivedRequest> refreshes_of(LoopbackAccountService& service) {
  return service.server.requests_to("POST", "/api/auth/refresh");
}

struct SessionRefreshTest : ::testing::Test {
  SessionRefreshTest() { service.log_in("alice"); }

  std::vector<testing::ReceivedRequest> refreshes() { return service.server.requests_to("POST", "/api/auth/refresh"); }
  testing::ScriptedRoute& refresh_route() { return service.server.on("POST", "/api/auth/refresh"); }
  std::string settings_text() { return read_file_text(service.temp.path() / "provider-settings.json").value(); }

  LoopbackAccountService service;
};

TEST_F(SessionRefreshTest, RenewalSendsTheBodyAndStoresTheNewCredentials) {
  refresh_route().reply_json(200, login_answer("alice2", "https://gw2.example/v1/"));

  EXPECT_EQ(refresh_session_credentials(service.app, "at-alice").value(), "at-alice2");

  auto const sent = refreshes();
  ASSERT_EQ(sent.size(), 1u);
  auto const body = sent[0].json().value();
  EXPECT_EQ(sent[0].body, R"({"client":"orvendale-desktop","deviceId":"device-1","refreshToken":"rt-alice","requestId":")" +
                              body["requestId"].get<std::string>() + "\"}");
  EXPECT_TRUE(std::regex_match(body["requestId"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_FALSE(sent[0].header("Authorization"));

  EXPECT_EQ(service.session_token(), "at-alice2");
  EXPECT_EQ(service.vault_refresh(), "rt-alice2");
  EXPECT_EQ(resolve_model_api_key(service.app).value(), "sk-alice2");
  EXPECT_EQ(vault_model_api_key(service.app.vault()).value(), "sk-alice2");
  EXPECT_EQ(service.request_id(), std::nullopt);
  // Only the gateway address of the settings changes.
  EXPECT_EQ(load_provider_settings(service.app).value(),
            (ProviderSettings{"https://gw2.example/v1", "alice", 12.0, "2027-01-01", "device-1", std::nullopt}));
}

TEST_F(SessionRefreshTest, ATokenAlreadyReplacedIsAnsweredWithoutARequest) {
  EXPECT_EQ(refresh_session_credentials(service.app, std::nullopt).value(), "at-alice");
  EXPECT_EQ(refresh_session_credentials(service.app, "at-older").value(), "at-alice");
  EXPECT_TRUE(refreshes().empty());
}

TEST_F(SessionRefreshTest, TwoCallersRefusedWithTheSameTokenCauseOneRenewal) {
  refresh_route().reply_json(200, login_answer("alice2")).delay_head(300ms);
  refresh_route().reply_json(200, login_answer("alice3"));

  auto first = std::async(std::launch::async, [&] { return refresh_session_credentials(service.app, "at-alice"); });
  auto second = std::async(std::launch::async, [&] { return refresh_session_credentials(service.app, "at-alice"); });

  EXPECT_EQ(first.get().value(), "at-alice2");
  EXPECT_EQ(second.get().value(), "at-alice2");
  EXPECT_EQ(refreshes().size(), 1u);
}

TEST_F(SessionRefreshTest, ANetworkFailureIsSentOnceMoreWithTheSameRequestId) {
  refresh_route().drop();
  refresh_route().reply_json(200, login_answer("alice2"));

  EXPECT_EQ(refresh_session_credentials(service.app, "at-alice").value(), "at-alice2");
  auto const sent = refreshes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, sent[1].body);
  EXPECT_EQ(service.request_id(), std::nullopt);
}

TEST_F(SessionRefreshTest, NoAnswerAtAllKeepsTheLoginAndTheRequestIdForTheNextAttempt) {
  refresh_route().drop().always();

  EXPECT_EQ(refresh_session_credentials(service.app, "at-alice").error(), "网络异常，已保留登录状态，稍后将自动重试");
  auto const pending = service.request_id();
  ASSERT_TRUE(pending);
  EXPECT_EQ(service.session_token(), "at-alice");
  EXPECT_EQ(service.vault_refresh(), "rt-alice");

  service.server.clear_requests();
  EXPECT_FALSE(refresh_session_credentials(service.app, "at-alice"));
  for (auto const& request : refreshes()) {
    EXPECT_EQ(request.json().value()["requestId"], *pending);
  }
}

// What a refused renewal clears: the login when the refresh token is refused, nothing otherwise.
TEST_F(SessionRefreshTest, RefusalsAreClassified) {
  auto no_refresh_token = login_answer("alice2");
  no_refresh_token["data"].erase("refreshToken");
  auto site_token_key = login_answer("alice2");
  site_token_key["data"]["apiKey"] = "eyJhbGc.eyJzdWIi.sig";
  struct {
    int status;
    Json body;
    char const* expected;
    bool login_expired;
  } const cases[] = {
      {401, Json::object(), "登录状态已过期，请重新登录", true},
      {403, {{"message", "forbidden"}}, "登录状态已过期，请重新登录", true},
      {400, {{"code", "device_mismatch"}, {"message", "x"}}, "登录状态已过期，请重新登录", true},
      {200, {{"success", false}, {"errorCode", "refresh_token_revoked"}}, "登录状态已过期，请重新登录", true},
      {429, {{"message", "slow down"}}, "登录刷新请求过于频繁，请稍后重试", false},
      {400, {{"code", "rate_limited"}}, "登录刷新请求过于频繁，请稍后重试", false},
      {500, {{"message", "  维护中 "}}, "维护中", false},
      {500, Json::object(), "暂时无法恢复登录，请稍后重试", false},
      {200, no_refresh_token, "登录刷新成功，但未返回新的 Refresh Token", false},
      {200, site_token_key, "登录刷新成功，但未返回模型 API Key", false},
  };
  for (auto const& c : cases) {
    service.log_in("alice");
    auto const settings_before = settings_text();
    refresh_route().reply_json(c.status, c.body);

    EXPECT_EQ(refresh_session_credentials(service.app, "at-alice").error(), c.expected) << c.body;
    if (c.login_expired) {
      EXPECT_EQ(service.session_token(), std::nullopt) << c.body;
      EXPECT_EQ(service.vault_refresh(), std::nullopt) << c.body;
      EXPECT_EQ(service.request_id(), std::nullopt) << c.body;
    } else {
      EXPECT_EQ(service.session_token(), "at-alice") << c.body;
      EXPECT_EQ(service.vault_refresh(), "rt-alice") << c.body;
      EXPECT_TRUE(service.request_id()) << c.body;
    }
    // Only a successful renewal touches the model key and the settings.
    EXPECT_EQ(resolve_model_api_key(service.app).value(), "sk-alice") << c.body;
    EXPECT_EQ(settings_text(), settings_before) << c.body;
  }
}

TEST_F(SessionRefreshTest, MissingLocalLoginEndsBeforeAnyRequest) {
  service.temp.write("provider-settings.json", R"({"baseUrl":"https://gw.example","username":"alice","deviceId":"  "})");
  EXPECT_EQ(refresh_session_credentials(service.app, "at-alice").error(), "本机缺少设备标识，请重新登录");
  std::filesystem::remove(service.temp.path() / "provider-settings.json");
  EXPECT_EQ(refresh_session_credentials(service.app, "at-alice").error(), "本机缺少设备登录信息，请重新登录");
  ASSERT_TRUE(vault_clear_refresh_token(service.app.vault()));
  EXPECT_EQ(refresh_session_credentials(service.app, "at-alice").error(), "未找到已保存的登录状态");
  EXPECT_TRUE(refreshes().empty());

  service.app.session().refresh_lock.poison_for_testing();
  EXPECT_EQ(refresh_session_credentials(service.app, std::nullopt).error(), "登录刷新状态不可用");
}

// A login that lands while a renewal of the previous account is in flight must win: the login does not wait,
// and the renewal's late answer is dropped.
TEST_F(SessionRefreshTest, ALoginDuringASlowRenewalIsNotOverwritten) {
  refresh_route().reply_json(200, login_answer("alice2")).delay_head(400ms);

  auto renewal = std::async(std::launch::async, [&] { return refresh_session_credentials(service.app, "at-alice"); });
  ASSERT_TRUE(service.server.wait_for_requests(1));
  auto login = apply_login_response(service.app, {"at-bob", "rt-bob", "sk-bob", "https://gw-bob.example"}, "device-1", "bob");
  ASSERT_TRUE(login) << login.error();
  EXPECT_TRUE(renewal.get());

  EXPECT_EQ(service.session_token(), "at-bob");
  EXPECT_EQ(service.vault_refresh(), "rt-bob");
  EXPECT_EQ(resolve_model_api_key(service.app).value(), "sk-bob");
  auto const settings = load_provider_settings(service.app).value();
  EXPECT_EQ(settings.username, "bob");
  EXPECT_EQ(settings.base_url, "https://gw-bob.example");

  // A caller still holding the previous account's refused token now gets the new one, without a request.
  EXPECT_EQ(refresh_session_credentials(service.app, "at-alice").value(), "at-bob");
  EXPECT_EQ(refreshes().size(), 1u);
}

// Logging out during a slow renewal answers at once; the renewal's late answer changes nothing.
TEST_F(SessionRefreshTest, ClearingTheSessionDoesNotWaitForARenewal) {
  refresh_route().reply_json(200, login_answer("alice2")).delay_head(6s);
  auto renewal = std::async(std::launch::async, [&] { return refresh_session_credentials(service.app, "at-alice"); });
  ASSERT_TRUE(service.server.wait_for_requests(1));

  auto const started = std::chrono::steady_clock::now();
  ASSERT_TRUE(clear_login_session(service.app));
  // Waiting would take the renewal's 6 s; half of it is slack for the sanitizers on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3000ms);

  EXPECT_EQ(renewal.get().error(), "请重新登录以启用消耗统计");
  EXPECT_EQ(service.session_token(), std::nullopt);
  EXPECT_EQ(service.vault_refresh(), std::nullopt);
  EXPECT_FALSE(resolve_model_api_key(service.app));
  EXPECT_FALSE(std::filesystem::exists(service.temp.path() / "provider-settings.json"));
  EXPECT_EQ(vault_read_record(service.app.vault()).value(), StoredCredentials{});
}

// Ten account calls against a service that never answers: one renewal reaches it (sent once more with the same
// id, as every renewal is), all ten share its failure, and a command without network answers meanwhile.
TEST_F(SessionRefreshTest, TenCallersShareOneRenewalAndStatusReadsDoNotWait) {
  set_http_client_builder_for_testing([](HttpClientOptions options) {
    options.proxy = {};
    options.time_limit = 2s;
    return HttpClient::build(std::move(options));
  });
  refresh_route().reply_json(200, login_answer("alice2")).delay_head(60s).always();
  (void)clear_session_access_token(service.app.session());

  std::vector<std::future<Result<Json>>> calls;
  for (int i = 0; i < 10; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      return authorized_request(service.app, "积分查询", [](HttpClient const&, std::string_view token) {
        return build_url_get_request(token, "/api/user/points");
      });
    }));
  }
  ASSERT_TRUE(service.server.wait_for_requests(1));
  ::testing::internal::CaptureStderr();
  auto const started = std::chrono::steady_clock::now();
  auto const status = provider_get(service.app);
  auto const took = std::chrono::steady_clock::now() - started;
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->configured);
  // The service never answers, so any wait on the renewal would last its two tries of 2 s; the rest is slack
  // for the sanitizers on a loaded machine.
  EXPECT_LT(took, 2000ms);

  for (auto& call : calls) {
    EXPECT_EQ(call.get().error(), "网络异常，已保留登录状态，稍后将自动重试");
  }
  auto const sent = refreshes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, sent[1].body);
  EXPECT_TRUE(service.server.requests_to("GET", "/api/user/points").empty());
  EXPECT_EQ(service.vault_refresh(), "rt-alice");
}

// A renewal stopped (killed) or failing on a full disk at each of its file steps: the pending id saved, the
// new tokens saved, the settings written. After a restart the user is still logged in, and a retry of a
// renewal whose tokens were not saved asks the service for the same renewal again (same request id).
TEST(SessionRenewalFaults, ARestartFindsTheLoginAndRepeatsTheSameRenewal) {
  using testing::FileFaults;
  int steps = 0;
  {
    LoopbackAccountService s;
    s.log_in("alice");
    s.server.on("POST", "/api/auth/refresh").reply_json(200, login_answer("alice2"));
    FileFaults counting;
    ASSERT_TRUE(refresh_session_credentials(s.app, "at-alice"));
    steps = counting.count();
  }
  ASSERT_EQ(steps, 9);  // the pending id, the new tokens, the settings: three operations each
  for (int at = 1; at <= steps; ++at) {
    for (auto const mode : {FileFaults::Mode::Stop, FileFaults::Mode::NoSpace}) {
      SCOPED_TRACE(testing::describe_fault(at, mode));
      LoopbackAccountService s;
      s.log_in("alice");
      s.server.on("POST", "/api/auth/refresh").reply_json(200, login_answer("alice2")).always();
      {
        FileFaults faults(at, mode);
        try {
          auto renewed = refresh_session_credentials(s.app, "at-alice");
          if (mode == FileFaults::Mode::NoSpace) {
            EXPECT_FALSE(renewed);
          }
        } catch (testing::ProcessStopped const&) {
          EXPECT_EQ(mode, FileFaults::Mode::Stop);
        }
      }
      auto const first = refreshes_of(s);

      // The next start: a fresh session over the same folder, tidied as the program does at start.
      testing::AccountsTestApp restarted(s.temp.path());
      vault_remove_stray_temporaries(restarted.vault());
      remove_stale_temporaries(s.temp.path(), std::filesystem::file_time_type::max());
      auto const saved = vault_read_record(restarted.vault());
      ASSERT_TRUE(saved) << saved.error();
      ASSERT_TRUE(saved->refresh_token);
      EXPECT_TRUE(*saved->refresh_token == "rt-alice" || *saved->refresh_token == "rt-alice2") << *saved->refresh_token;
      ASSERT_TRUE(load_provider_settings(restarted));

      s.server.clear_requests();
      EXPECT_EQ(refresh_session_credentials(restarted, std::nullopt).value(), "at-alice2");
      auto const retry = refreshes_of(s);
      ASSERT_EQ(retry.size(), 1u);
      EXPECT_EQ(retry[0].json().value()["refreshToken"], *saved->refresh_token);
      if (!first.empty() && *saved->refresh_token == "rt-alice") {
        EXPECT_EQ(retry[0].json().value()["requestId"], first[0].json().value()["requestId"]);
      }
      EXPECT_EQ(vault_read_record(restarted.vault())->refresh_request_id, std::nullopt);
      EXPECT_EQ(vault_refresh_token(restarted.vault()).value(), "rt-alice2");
    }
  }
}

TEST_F(SessionRefreshTest, AccountChangesStillWorkWithABrokenRenewalLock) {
  service.app.session().refresh_lock.poison_for_testing();
  ASSERT_TRUE(apply_login_response(service.app, {"at-bob", "rt-bob", "sk-bob", "https://gw-bob.example"}, "device-1", "bob"));
  EXPECT_EQ(service.session_token(), "at-bob");
  EXPECT_TRUE(service.app.account().clear_login());
  EXPECT_EQ(service.vault_refresh(), std::nullopt);
}

}  // namespace
}  // namespace orv
