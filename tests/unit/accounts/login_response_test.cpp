/*
 * Checks how a login answer is read and how its tokens are stored. The table tests feed raw JSON
 * to the functions that pick out the access token, refresh token and model key, and to the one
 * that sorts refusal codes. The fixture tests hand ready tokens to apply_login_response and look
 * at what it leaves in the settings file, the vault and the session. The failure tests block one
 * of the paths on disk and check that one account's name is not left beside another's credentials.
 */
#include "accounts/login_response.h"

#include <functional>

#include <gtest/gtest.h>

#include "accounts/local_vault.h"
#include "accounts/provider_settings.h"
#include "accounts/session_credentials.h"
#include "support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/accounts/test_app.h"

namespace orv {
namespace {

using testing::AccountsTestApp;
using testing::TempDir;

using Reader = std::function<Result<std::string>(Json const&)>;

// A plain literal in expected means success and fail(...) means an error, so one comparison covers
// both outcomes.
struct ReaderCase {
  char const* name;
  Reader reader;
  char const* answer;
  Result<std::string> expected;
};

TEST(LoginAnswerReaders, FindTheirMembersAnywhereAndPhraseWhatIsMissing) {
  Reader const access = login_access_token;
  Reader const refresh = login_refresh_token;
  Reader const key = login_model_api_key;
  // Values are trimmed (" at-1 " gives "at-1"), a null member is passed over so the search goes on
  // to user.token, and the number 12345 is read as text. An empty string counts as missing. A
  // model key is refused only when it starts with eyJ and holds exactly two dots, which is why the
  // one-dot, three-dot and "xeyJ" rows pass unchanged.
  ReaderCase const cases[] = {
      {"nested access token", access, R"({"success":true,"data":{"accessToken":" at-1 "}})", "at-1"},
      {"null accessToken, token elsewhere", access, R"({"accessToken":null,"user":{"token":"tk"}})", "tk"},
      {"number token", access, R"({"data":{"access_token":12345}})", "12345"},
      {"no access token", access, R"({"data":{"refreshToken":"rt"}})", fail("PRILVO 登录成功，但未返回 Access Token")},
      {"refresh token", refresh, R"({"data":{"refresh_token":"rt"}})", "rt"},
      {"empty refresh token", refresh, R"({"refreshToken":""})",
       fail("PRILVO 登录成功，但未返回 Refresh Token，请更新服务端后重试")},
      {"model key", key, R"({"data":{"api_key":"sk-1"}})", "sk-1"},
      {"no model key", key, R"({})", fail("PRILVO 服务端尚未返回模型 API Key，请先更新服务端后重试")},
      {"site token as key", key, R"({"apiKey":"eyJhbGc.eyJzdWIi.sig"})",
       fail("PRILVO 认证配置错误：网站登录 Token 不能作为模型 API Key")},
      {"one dot", key, R"({"apiKey":"eyJa.b"})", "eyJa.b"},
      {"three dots", key, R"({"apiKey":"eyJa.b.c.d"})", "eyJa.b.c.d"},
      {"eyJ not at the start", key, R"({"apiKey":"xeyJa.b.c"})", "xeyJa.b.c"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(c.reader(Json::parse(c.answer)), c.expected) << c.name;
  }
}

// The code is trimmed but compared with its case, and it may sit at the top level or inside error.
// A number, an unlisted code or the right words under message do not count as a rejection.
TEST(LoginAnswerReaders, RefreshTokenRejectionCodes) {
  struct {
    char const* answer;
    bool rejected;
  } const cases[] = {
      {R"({"code":" device_mismatch "})", true},
      {R"({"error":{"errorCode":"refresh_token_revoked"}})", true},
      {R"({"error_code":"user_disabled"})", true},
      {R"({"code":"DEVICE_MISMATCH"})", false},
      {R"({"code":401})", false},
      {R"({"code":"rate_limited"})", false},
      {R"({"message":"refresh_token_expired"})", false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(is_refresh_token_rejected(Json::parse(c.answer)), c.rejected) << c.answer;
  }
  // The parts between the dots may be empty; the prefix and the two dots decide. The second value
  // has two dots too and fails on its lower-case j alone.
  EXPECT_TRUE(looks_like_site_token("eyJ.."));
  EXPECT_FALSE(looks_like_site_token("eyj.a.b"));
}

struct ApplyLoginTest : ::testing::Test {
  // The stray spaces and the trailing slash are there on purpose: the stored values are expected
  // without them, so each login through this helper also exercises the trimming.
  LoginTokens tokens(std::string const& who, std::string gateway = "https://gw.example/v1/") {
    return {.access_token = " at-" + who, .refresh_token = "rt-" + who + " ", .model_api_key = "sk-" + who,
            .model_base_url = std::move(gateway)};
  }
  std::string settings_text() { return read_file_text(temp.path() / "provider-settings.json").value_or("<none>"); }

  // Must stay declared before app, whose initializer uses its path.
  TempDir temp;
  AccountsTestApp app{temp.path() / "data"};
};

TEST_F(ApplyLoginTest, FirstLoginWritesSettingsAndCredentials) {
  auto status = apply_login_response(app, tokens("alice"), " device-1 ", "Alice");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(to_compact_json(to_json(*status)),
            R"({"baseUrl":"https://gw.example/v1","configured":true,"billingAuthenticated":true,"username":"Alice",)"
            R"("points":null,"expiresAt":null,"avatarUrl":null,"identities":null})");
  // Compares the exact bytes, which fixes the key order, the two-space indent, nulls written out
  // instead of left off, and no final newline. The device id is stored here although the returned
  // status does not show it.
  EXPECT_EQ(read_file_text(temp.path() / "data" / "provider-settings.json").value(),
            "{\n  \"baseUrl\": \"https://gw.example/v1\",\n  \"username\": \"Alice\",\n  \"points\": null,\n"
            "  \"expiresAt\": null,\n  \"deviceId\": \"device-1\",\n  \"avatarUrl\": null\n}");
  // The model key goes to both the vault and the session.
  EXPECT_EQ(vault_model_api_key(app.vault()).value(), "sk-alice");
  EXPECT_EQ(session_model_api_key(app.session()).value(), "sk-alice");
  EXPECT_EQ(vault_refresh_token(app.vault()).value(), "rt-alice");
  EXPECT_EQ(session_access_token(app.session()).value(), "at-alice");
}

// Points, expiry and avatar describe one account: the same account keeps them, another one does not get them.
TEST_F(ApplyLoginTest, AccountDetailsSurviveOnlyARepeatedLoginOfTheSameAccount) {
  auto const previous = R"({"baseUrl":"https://old.example","username":"Alice","points":42,"expiresAt":"2027-01-01",)"
                        R"("deviceId":"old-device","avatarUrl":"https://img.example/a.png"})";
  // A login creates this folder itself, but here the file has to exist before the first one.
  std::filesystem::create_directories(temp.path() / "data");
  temp.write("data/provider-settings.json", previous);

  // The gateway and device id come from the new login, while points, expiry and avatar are carried
  // over because the stored name is also Alice.
  auto same = apply_login_response(app, tokens("alice"), "device-2", "Alice");
  ASSERT_TRUE(same) << same.error();
  auto settings = load_provider_settings(app).value();
  EXPECT_EQ(settings, (ProviderSettings{"https://gw.example/v1", "Alice", 42.0, "2027-01-01", "device-2",
                                        "https://img.example/a.png"}));
  EXPECT_EQ(same->points, 42.0);

  // Starts from the file Alice's login has just written, so her 42 points are there to be leaked
  // if the names were not compared.
  auto other = apply_login_response(app, tokens("bob"), "device-2", "Bob");
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(load_provider_settings(app).value(),
            (ProviderSettings{"https://gw.example/v1", "Bob", std::nullopt, std::nullopt, "device-2", std::nullopt}));
  EXPECT_FALSE(other->points || other->expires_at || other->avatar_url);
}

// The rows cover plain HTTP to a remote host, a key that is only an ideographic space, a key
// shaped like a site token, a blank access token and a blank device id.
TEST_F(ApplyLoginTest, RefusedInputsStoreNothing) {
  struct {
    LoginTokens tokens;
    char const* device;
    char const* expected;
  } const cases[] = {
      {tokens("a", "http://gw.example/v1"), "d", "模型网关必须使用 HTTPS（本机地址除外），且不能包含凭据、查询或片段"},
      {{"at", "rt", " \u3000", "https://gw.example"}, "d", "登录响应中的模型 API Key 无效"},
      {{"at", "rt", "eyJa.b.c", "https://gw.example"}, "d", "登录响应中的模型 API Key 无效"},
      {{" ", "rt", "sk", "https://gw.example"}, "d", "登录响应不完整，请重新登录"},
      {tokens("a"), "  ", "登录响应不完整，请重新登录"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(apply_login_response(app, c.tokens, c.device, "A").error(), c.expected);
  }
  // All rows share one app, so a write by any of them would show here. Not even the folder may
  // exist, which means checking comes before the first write.
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "data"));
  EXPECT_FALSE(session_access_token(app.session()));
}

TEST_F(ApplyLoginTest, SettingsThatCannotBeWrittenLeaveTheCredentialsAlone) {
  ASSERT_TRUE(apply_login_response(app, tokens("alice"), "d", "Alice"));
  std::filesystem::remove(temp.path() / "data" / "provider-settings.json");
  // A directory under the file's own name makes the write fail whatever rights the test runs with.
  std::filesystem::create_directories(temp.path() / "data" / "provider-settings.json");

  // The system's text is passed on unchanged. The settings step has to fail before any credential
  // is replaced, or the vault would already hold Bob's token.
  EXPECT_EQ(apply_login_response(app, tokens("bob"), "d", "Bob").error(), "Is a directory (os error 21)");
  EXPECT_EQ(vault_refresh_token(app.vault()).value(), "rt-alice");
  EXPECT_EQ(session_access_token(app.session()).value(), "at-alice");
  EXPECT_EQ(session_model_api_key(app.session()).value(), "sk-alice");
}

// The name shown must never go with another account's credentials: when the vault refuses the new key, the
// previous settings file comes back.
TEST_F(ApplyLoginTest, AVaultThatRefusesTheKeyRestoresThePreviousSettings) {
  ASSERT_TRUE(apply_login_response(app, tokens("alice"), "d", "Alice"));
  auto const before = read_file_text(temp.path() / "data" / "provider-settings.json").value();
  // A file where the vault's folder belongs makes every save fail.
  std::filesystem::remove_all(app.vault_dir());
  // Removing the folder also dropped Alice's vault record, so only the settings file and the
  // session can be compared below.
  temp.write("data/local-credentials", "not a folder");

  // Bob's settings are written before the vault fails, so matching bytes afterwards prove that
  // they were put back.
  auto const refused = apply_login_response(app, tokens("bob"), "d", "Bob");
  ASSERT_FALSE(refused);
  EXPECT_EQ(read_file_text(temp.path() / "data" / "provider-settings.json").value(), before);
  EXPECT_EQ(session_access_token(app.session()).value(), "at-alice");
  EXPECT_EQ(session_model_api_key(app.session()).value(), "sk-alice");

  // Without an earlier file, none is left behind.
  std::filesystem::remove(temp.path() / "data" / "provider-settings.json");
  // With no earlier file, undoing means deleting the new one, not writing an empty one.
  ASSERT_FALSE(apply_login_response(app, tokens("bob"), "d", "Bob"));
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "data" / "provider-settings.json"));
}

}  // namespace
}  // namespace orv
