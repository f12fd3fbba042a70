/*
 * Tests the DingTalk login from ticket to stored credentials: the ticket is exchanged for tokens
 * and a model key, the profile is asked for with the new token, and the login is written to vault,
 * settings file and session. Scripted server answers feed complete_dingtalk_login, and the tests
 * read back the requests, the result and the three stores. Many of them make one stage fail and
 * check that an earlier login, or the lack of one, is left as it was. The last two tests cover the
 * parsing of the input and the commands reached through the dispatcher.
 */
#include "accounts/dingtalk_oauth_exchange.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "accounts/local_vault.h"
#include "accounts/session_credentials.h"
#include "dispatch/command_dispatcher.h"
#include "shell/command_registration.h"
#include "support/files.h"
#include "tests/support/file_faults.h"
#include "tests/unit/accounts/loopback_account_service.h"

namespace orv {
namespace {

using testing::LoopbackAccountService;

// A complete answer that tests copy and then spoil in one place. It is uneven on purpose of the
// checks: blanks around the access token, a slash after the base URL, points as a string. Several
// fields also appear in profile_answer with other values, so a test can see which source wins.
Json exchange_answer() {
  return Json{{"success", true},
              {"data",
               {{"accessToken", " at-ding "},
                {"refreshToken", "rt-ding"},
                {"apiKey", "sk-ding"},
                {"modelBaseUrl", "https://gw.example/v1/"},
                {"provider", "DingTalk"},
                {"points", "12.5"},
                {"pointsExpiresAt", "2027-01-01"},
                {"isNewUser", true},
                {"user", {{"username", "answer-name"}, {"avatarUrl", "https://a.example/answer.png"}}}}}};
}

// Mixes displayName with display_name and avatar_url, since both spellings are read. The middle
// identity has no provider and is expected to be dropped from the result.
Json profile_answer() {
  return Json{{"success", true},
              {"data",
               {{"displayName", "钉钉用户"},
                {"avatar_url", " https://a.example/me.png "},
                {"points", 99},
                {"identities",
                 {{{"provider", "DingTalk"}, {"display_name", "小钉"}, {"verifiedAt", "2026-01-01"}},
                  {{"displayName", "no provider"}},
                  {{"provider", "PASSWORD"}, {"lastLoginAt", "2026-02-02"}}}}}}};
}

struct DingTalkExchangeTest : ::testing::Test {
  Result<DingTalkExchangeResult> exchange(std::string ticket, std::string device = "device-1", bool remember = false) {
    ::testing::internal::CaptureStderr();
    // Standard error is captured around the call to keep its output out of the test log.
    // GoogleTest allows one capture at a time, so each must be closed before the next begins.
    auto result = complete_dingtalk_login(service.app, {std::move(ticket), std::move(device), remember});
    ::testing::internal::GetCapturedStderr();
    return result;
  }
  testing::ScriptedAnswer& answer_exchange(int status, Json const& body) {
    return service.server.on("POST", "/api/auth/dingtalk/ticket/exchange").reply_json(status, body);
  }
  // Counts exchange requests alone; profile requests are on another route.
  std::size_t exchange_requests() {
    return service.server.requests_to("POST", "/api/auth/dingtalk/ticket/exchange").size();
  }

  LoopbackAccountService service;
};

TEST_F(DingTalkExchangeTest, TradesTheTicketReadsTheProfileAndStoresTheLogin) {
  answer_exchange(200, exchange_answer());
  service.server.on("GET", "/api/auth/me").reply_json(200, profile_answer());
  (void)set_session_access_token(service.app.session(), "old");
  **service.app.session().refresh_request_id.lock() = "pending-id";

  // The blanks around the ticket include U+3000, the ideographic space, which is trimmed like the
  // ASCII ones. A stale token and a pending request id are in the session by now and must both be
  // replaced or cleared.
  auto result = exchange(" \u3000T-1 ", " device-1 ", true);
  ASSERT_TRUE(result) << result.error();

  auto const sent = service.server.requests_to("POST", "/api/auth/dingtalk/ticket/exchange");
  ASSERT_EQ(sent.size(), 1u);
  // The body carries the ticket and nothing else; the device id stays on this machine and shows up
  // in the settings file below.
  EXPECT_EQ(sent[0].body, R"({"ticket":"T-1"})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // The session holds the token "old", and it must not be sent along with the ticket.
  EXPECT_FALSE(sent[0].header("Authorization"));
  auto const profile = service.server.requests_to("GET", "/api/auth/me");
  ASSERT_EQ(profile.size(), 1u);
  // The profile is fetched with the token just received, already trimmed, before the login is
  // reported.
  EXPECT_EQ(profile[0].header("Authorization"), "Bearer at-ding");

  // Compared as text, so the order of members counts too. Name and avatar come from the profile,
  // but points stay at the answer's 12.5 and not the profile's 99. Provider names of identities
  // are lowercased, while providerName keeps the server's spelling.
  EXPECT_EQ(to_compact_json(to_json(*result)),
            R"({"isNewUser":true,"providerName":"DingTalk","provider":{"baseUrl":"https://gw.example/v1",)"
            R"("configured":true,"billingAuthenticated":true,"username":"钉钉用户","points":12.5,)"
            R"("expiresAt":"2027-01-01","avatarUrl":"https://a.example/me.png","identities":[)"
            R"({"provider":"dingtalk","displayName":"小钉","verifiedAt":"2026-01-01","lastLoginAt":null},)"
            R"({"provider":"password","displayName":null,"verifiedAt":null,"lastLoginAt":"2026-02-02"}]}})");

  // The settings file holds no token, key or identity list; the secrets are checked in session and
  // vault right after.
  EXPECT_EQ(read_file_text(service.temp.path() / "provider-settings.json").value(),
            "{\n  \"baseUrl\": \"https://gw.example/v1\",\n  \"username\": \"钉钉用户\",\n  \"points\": 12.5,\n"
            "  \"expiresAt\": \"2027-01-01\",\n  \"deviceId\": \"device-1\",\n"
            "  \"avatarUrl\": \"https://a.example/me.png\"\n}");
  EXPECT_EQ(service.session_token(), "at-ding");
  EXPECT_EQ(service.vault_refresh(), "rt-ding");
  EXPECT_EQ(resolve_model_api_key(service.app).value(), "sk-ding");
  // The pending id belonged to a renewal of the old login, so a new login must drop it.
  EXPECT_EQ(service.request_id(), std::nullopt);
  // With remember set, the vault stores the name shown in the profile, not "answer-name".
  EXPECT_EQ(vault_saved_login(service.app.vault())->username, "钉钉用户");
}

TEST_F(DingTalkExchangeTest, AFailingProfileStillLogsInWithTheAnswersFields) {
  auto answer = exchange_answer();
  // The member token stands in when accessToken is missing.
  answer["data"]["token"] = "at-token";
  answer["data"].erase("accessToken");
  answer["data"]["points"] = " 12.5";  // a leading blank is not a number: the profile's, else 0
  service.server.on("GET", "/api/auth/me").drop();
  answer_exchange(200, answer);
  auto result = exchange("T");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->provider.username, "answer-name");
  EXPECT_EQ(result->provider.avatar_url, "https://a.example/answer.png");
  // The answer's points are unusable and the dropped connection yields no profile, so both sources
  // fail and 0 is left.
  EXPECT_EQ(result->provider.points, 0.0);
  // No profile means no identity list at all, unlike the empty list expected further down.
  EXPECT_FALSE(result->provider.identities);
  EXPECT_EQ(service.session_token(), "at-token");

  // An error body is read like any other profile; without names anywhere the provider name is the user name.
  auto bare = exchange_answer();
  bare["data"].erase("user");
  bare["data"].erase("provider");
  bare["data"]["points"] = " 12.5";
  answer_exchange(200, bare);
  // Status 401 and success false do not keep the fields from being used: balance "7" becomes
  // points 7.0. The one identity has no provider, so it is filtered out and leaves a list that is
  // present but empty.
  service.server.on("GET", "/api/auth/me").reply_json(401, Json{{"success", false}, {"balance", "7"}, {"identities", Json::array({{{"x", 1}}})}});
  result = exchange("T");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->provider_name, "dingtalk");
  EXPECT_EQ(result->provider.username, "dingtalk");
  EXPECT_EQ(result->provider.points, 7.0);
  ASSERT_TRUE(result->provider.identities);
  EXPECT_TRUE(result->provider.identities->empty());
}

TEST_F(DingTalkExchangeTest, RefusalsStoreNothing) {
  // Both helpers change a fresh copy, so every row differs from a good answer in a single member
  // under data.
  auto without = [](std::string const& key) {
    auto answer = exchange_answer();
    answer["data"].erase(key);
    return answer;
  };
  auto with = [](std::string const& key, Json value) {
    auto answer = exchange_answer();
    answer["data"][key] = std::move(value);
    return answer;
  };
  // The switch sits two levels below data, in account.settings, and must still be found.
  auto nested_disabled = exchange_answer();
  nested_disabled["data"]["account"] = {{"settings", {{"apiKeyEnabled", false}}}};
  struct {
    int status;
    Json body;
    char const* expected;
  } const cases[] = {
      {400, Json{{"success", false}, {"message", "钉钉登录票据无效或已使用，请重新扫码"}}, "钉钉登录票据无效或已使用，请重新扫码"},
      {502, Json{{"detail", "x"}}, "钉钉登录票据兑换失败（HTTP 502）"},
      {200, without("accessToken"), "PRILVO 登录成功，但未返回 Access Token"},
      {200, without("refreshToken"), "PRILVO 登录成功，但未返回 Refresh Token，请更新服务端后重试"},
      {200, with("apiKey", "eyJa.b.c"), "PRILVO 认证配置错误：网站登录 Token 不能作为模型 API Key"},
      {200, without("modelBaseUrl"), "服务端未返回模型网关地址"},
      {200, with("modelBaseUrl", "http://gw.example/v1"), "模型网关必须使用 HTTPS（本机地址除外），且不能包含凭据、查询或片段"},
      {200, nested_disabled, "该账号的 API Key 未启用，请联系管理员"},
  };
  // An existing login gives the refusals something to damage; on an empty store a partial write
  // followed by a clean-up would look the same.
  service.log_in("alice");
  auto const settings_before = read_file_text(service.temp.path() / "provider-settings.json").value();
  for (auto const& c : cases) {
    answer_exchange(c.status, c.body);
    EXPECT_EQ(exchange("T").error(), c.expected) << c.body.dump();
  }
  // Shows that each of these refusals is decided before the profile is asked for.
  EXPECT_TRUE(service.server.requests_to("GET", "/api/auth/me").empty());
  EXPECT_EQ(service.session_token(), "at-alice");
  EXPECT_EQ(service.vault_refresh(), "rt-alice");
  EXPECT_EQ(read_file_text(service.temp.path() / "provider-settings.json").value(), settings_before);
}

TEST_F(DingTalkExchangeTest, ApiKeyEnabledPassesUnlessItIsTheBooleanFalse) {
  // Repeats because the loop logs in four times and each login asks for the profile.
  service.server.on("GET", "/api/auth/me").reply_json(200, Json::object()).always();
  // The string "false", the number 0 and null all let the login through; the Boolean false is what
  // refuses it, as the nested case above shows.
  for (Json value : {Json(true), Json("false"), Json(0), Json(nullptr)}) {
    auto answer = exchange_answer();
    answer["data"]["enabled"] = value;
    answer_exchange(200, answer);
    EXPECT_TRUE(exchange("T")) << value.dump();
  }
}

TEST_F(DingTalkExchangeTest, TheDeviceIdIsCheckedBeforeTheTicketAndNothingIsSent) {
  // Both values are blank here, so the message tells which check comes first.
  EXPECT_EQ(exchange(" ", " ").error(), "设备标识必须是 1-128 字符");
  EXPECT_EQ(exchange(" \t\u3000", "d").error(), "钉钉登录票据缺失，请重新扫码");
  EXPECT_EQ(exchange_requests(), 0u);
}

TEST_F(DingTalkExchangeTest, ForgettingToRememberLeavesTheRememberedLoginAlone) {
  // Another user's remembered password must outlive a login made with remember left at false.
  ASSERT_TRUE(vault_save_login_password(service.app.vault(), "bob", "bob-pw"));
  answer_exchange(200, exchange_answer());
  ASSERT_TRUE(exchange("T"));
  EXPECT_EQ(vault_saved_password_for(service.app.vault(), "bob").value(), "bob-pw");
}

TEST_F(DingTalkExchangeTest, AModelKeyTheVaultCannotKeepLeavesNoNewRefreshTokenBehind) {
  // The vault's folder is a file: nothing can be saved in it.
  std::filesystem::remove_all(service.app.vault_dir());
  // With a plain file in the folder's place, reading finds no token and saving has nowhere to go.
  service.temp.write(service.app.vault_dir().filename(), "not a folder");
  answer_exchange(200, exchange_answer());
  EXPECT_FALSE(exchange("T"));
  // Session and settings are checked too, since a login that cannot keep its model key must not be
  // stored in part.
  EXPECT_EQ(service.vault_refresh(), std::nullopt);
  EXPECT_EQ(service.session_token(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(service.temp.path() / "provider-settings.json"));
}

// The DingTalk exchange stores its login the same way: a full disk at any step leaves the previous login.
TEST_F(DingTalkExchangeTest, EachStoreStepFailingLeavesThePreviousLoginWhole) {
  using testing::FileFaults;
  // Every round lets the fault strike one step later, with a new service so that no round inherits
  // stored state. The check that the fault fired guards the upper bound: if storing a login took
  // fewer than six steps, the last rounds would otherwise pass without testing anything.
  for (int at = 1; at <= 6; ++at) {
    SCOPED_TRACE(testing::describe_fault(at, FileFaults::Mode::NoSpace));
    testing::LoopbackAccountService s;
    s.log_in("alice");
    ASSERT_TRUE(vault_save_login_password(s.app.vault(), "alice", "pw-alice"));
    s.server.on("POST", "/api/auth/dingtalk/ticket/exchange").reply_json(200, exchange_answer());
    // Taken after the password is saved, so the remembered login is part of the state that must
    // come back.
    auto const before = testing::LoginSnapshot::of(s);
    Result<DingTalkExchangeResult> login;
    {
      // The scope ends the fault before the second snapshot is read, so the comparison runs on
      // working file operations. The result is declared outside to outlive it.
      FileFaults faults(at, FileFaults::Mode::NoSpace);
      ::testing::internal::CaptureStderr();
      login = complete_dingtalk_login(s.app, {"T", "device-2", true});
      ::testing::internal::GetCapturedStderr();
      EXPECT_TRUE(faults.fired());
    }
    ASSERT_FALSE(login);
    EXPECT_EQ(testing::LoginSnapshot::of(s), before);
  }
}

// The session is the login's last step: when it cannot take the login, the vault and the settings go back.
TEST_F(DingTalkExchangeTest, APoisonedRefreshStateRefusesTheLoginWhole) {
  // Storing a login clears this id, so a poisoned lock around it makes the session step fail after
  // vault and settings were written.
  service.app.session().refresh_request_id.poison_for_testing();
  answer_exchange(200, exchange_answer());
  EXPECT_EQ(exchange("T").error(), "登录刷新状态不可用");
  EXPECT_EQ(service.session_token(), std::nullopt);
  // There was no login before, so going back means that neither the token nor the settings file
  // exists.
  EXPECT_EQ(service.vault_refresh(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(service.temp.path() / "provider-settings.json"));
}

// An object is read by member name, with unknown members such as x ignored; an array is read by
// position as ticket, device and remember. The remember flag may be left out in both forms and is
// then false.
TEST(DingTalkExchangeInput, ObjectOrArrayOfTwoOrThree) {
  auto input = dingtalk_exchange_input_from_json(Json::parse(R"({"ticket":"t","deviceUuid":"d","x":1})"));
  ASSERT_TRUE(input);
  EXPECT_EQ(input->ticket, "t");
  EXPECT_FALSE(input->remember_password);
  EXPECT_TRUE(dingtalk_exchange_input_from_json(Json::parse(R"(["t","d",true])"))->remember_password);
  EXPECT_EQ(dingtalk_exchange_input_from_json(Json::parse(R"(["t","d"])"))->device_uuid, "d");
  // The messages name the missing member, or quote the value found with its type. An array of one
  // is rejected by its length before its elements matter.
  struct {
    char const* json;
    char const* expected;
  } const cases[] = {
      {R"({"deviceUuid":"d"})", "missing field `ticket`"},
      {R"({"ticket":"t"})", "missing field `deviceUuid`"},
      {R"({"ticket":1,"deviceUuid":"d"})", "invalid type: integer `1`, expected a string"},
      {R"({"ticket":"t","deviceUuid":"d","rememberPassword":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"(["t"])", "invalid length 1, expected struct DingTalkExchangeInput with 2 or 3 elements"},
      {R"("t")", "invalid type: string \"t\", expected struct DingTalkExchangeInput"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(dingtalk_exchange_input_from_json(Json::parse(c.json)).error(), c.expected) << c.json;
  }
}

TEST(DingTalkCommands, AreRegisteredWithTheDispatcher) {
  testing::TempDir temp;
  // The app works in the temporary folder, so it is declared after it and destroyed first.
  testing::AccountsTestApp app(temp.path());
  DispatcherOptions options;
  register_all_commands(options.handlers);
  // Call blocks its own thread until the answer comes, so the task has to run on another one.
  options.executor = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  CommandDispatcher dispatcher(app.handle(), std::move(options));
  auto call = [&](std::string_view name, std::string_view body) {
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto answer = promise->get_future();
    dispatcher.handle({std::string(name), Json::parse(body), "main", "app://localhost"},
                      [promise](Result<Json> result) { promise->set_value(std::move(result)); });
    return answer.get();
  };
  // Cancelling with no login under way is a success that answers null.
  EXPECT_EQ(call("dingtalk_oauth_cancel", "{}").value(), Json(nullptr));
  // The arguments are wrapped in an input member here, unlike the start command below, which takes
  // them at the top level.
  EXPECT_EQ(call("dingtalk_oauth_ticket_exchange", R"({"input":{"ticket":" ","deviceUuid":"d"}})").error(),
            "钉钉登录票据缺失，请重新扫码");
  // Modes are checked by the command itself, so an unknown one comes back as an error instead of
  // starting a login.
  EXPECT_EQ(call("dingtalk_oauth_start", R"({"mode":"logout","deviceUuid":"d","frontendBase":null})").error(),
            "钉钉 OAuth 模式必须为 login 或 bind");
}

}  // namespace
}  // namespace orv
