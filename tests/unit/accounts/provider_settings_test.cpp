/*
 * Pins how the provider settings are written, read and checked, and how the provider status is
 * derived from them. The first tests fix the JSON text and the reader's fault messages, then go
 * through load and save on a real folder, with faults injected into the write. The URL tests fix
 * which gateway addresses are accepted, a rule that loading applies too. The status tests combine
 * the settings file with the model key and refresh token, and poison locks on purpose to reach the
 * failure texts.
 */
#include "accounts/provider_settings.h"

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "accounts/local_vault.h"
#include "accounts/provider_commands.h"
#include "accounts/session_credentials.h"
#include "support/files.h"
#include "tests/support/file_faults.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/accounts/test_app.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::AccountsTestApp;
using testing::TempDir;

// The file is compared character by character: two-space indent, fixed key order, and null for an
// unset value instead of a missing key. Non-ASCII text is written as it is; the quote, the
// backslash and the tab are escaped.
TEST(ProviderSettingsFile, WrittenInItsPrettyLayout) {
  ProviderSettings settings;
  settings.base_url = "https://gw.example/v1";
  settings.username = "张三 \"quoted\" \\ \t";
  settings.points = 1200;
  settings.device_id = "device-1";
  EXPECT_EQ(provider_settings_to_json(settings),
            "{\n"
            "  \"baseUrl\": \"https://gw.example/v1\",\n"
            "  \"username\": \"张三 \\\"quoted\\\" \\\\ \\t\",\n"
            "  \"points\": 1200.0,\n"
            "  \"expiresAt\": null,\n"
            "  \"deviceId\": \"device-1\",\n"
            "  \"avatarUrl\": null\n"
            "}");
  EXPECT_EQ(parse_provider_settings(provider_settings_to_json(settings)).value(), settings);

  // Points are a double, so whole numbers keep a ".0" and large ones use an exponent. JSON has no
  // NaN, so it becomes null.
  for (auto const& [points, text] : std::vector<std::pair<double, std::string>>{
           {12.5, "12.5"}, {-3, "-3.0"}, {0.1, "0.1"}, {1e16, "1e16"}, {std::nan(""), "null"}}) {
    settings.points = points;
    // The comma and line break in the searched text mark the end of the number; without them
    // "12.5" would also match "12.50".
    EXPECT_NE(provider_settings_to_json(settings).find("\"points\": " + text + ",\n"), std::string::npos) << text;
  }
}

TEST(ProviderSettingsFile, ReaderTakesWhatItKnowsAndNamesFaultsWithTheirPlace) {
  // baseUrl is the only required key; the other fields stay at their defaults.
  auto const only_url = parse_provider_settings(R"({"baseUrl":"https://gw.example"})").value();
  ProviderSettings expected;
  expected.base_url = "https://gw.example";
  EXPECT_EQ(only_url, expected);

  // Keys may come in any order, an integer is taken for points, null reads as absent, an unknown
  // key is skipped with its nested content, and whitespace may follow the object.
  auto const full = parse_provider_settings(
                        "{\"username\":null,\"points\":1200,\"baseUrl\":\"https://a\",\"extra\":{\"x\":[1,{\"y\":null}]},"
                        "\"expiresAt\":\"2030-01-01\",\"avatarUrl\":\"https://a/p.png\",\"deviceId\":null}\n\t\r ")
                        .value();
  EXPECT_EQ(full.points, 1200.0);
  EXPECT_FALSE(full.username);
  EXPECT_EQ(full.expires_at, "2030-01-01");
  EXPECT_EQ(full.avatar_url, "https://a/p.png");
  // Unknown keys are not kept, so loading and saving a file drops them.
  EXPECT_EQ(provider_settings_to_json(full).find("extra"), std::string::npos);

  struct Case {
    std::string text;
    std::string fault;
  };
  // Lines count from 1. A value of the wrong type is reported at its first character: in the "12"
  // case the text up to the comma has 15 characters and the key with its colon 9, so the value
  // starts at column 25. When the text is empty or ends right after a line break, the column is 0.
  std::vector<Case> const cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {R"({"base_url":"x"})", "missing field `baseUrl` at line 1 column 16"},
      {"{\n  \"username\": \"u\"\n}", "missing field `baseUrl` at line 3 column 1"},
      {R"({"baseUrl":"a","baseUrl":"b"})", "duplicate field `baseUrl` at line 1 column 16"},
      {R"({"baseUrl":"a","points":"12"})", "invalid type: string \"12\", expected f64 at line 1 column 25"},
      {R"({"baseUrl":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"baseUrl":"a","username":5})", "invalid type: integer `5`, expected a string at line 1 column 27"},
      {R"({"baseUrl":"a","username":{}})", "invalid type: map, expected a string at line 1 column 27"},
      {R"([])", "invalid type: sequence, expected struct ProviderSettings at line 1 column 1"},
      {R"({"baseUrl":"a"} x)", "trailing characters at line 1 column 17"},
      {R"({"baseUrl":"a",})", "trailing comma at line 1 column 16"},
      {R"({"baseUrl" "a"})", "expected `:` at line 1 column 12"},
      {R"({"baseUrl":"a")", "EOF while parsing an object at line 1 column 14"},
      {R"({"baseUrl":tru})", "expected ident at line 1 column 15"},
      {R"({"baseUrl":"a","points":1e999})", "number out of range at line 1 column 25"},
  };
  // The outer object counts as a level too: 1 + 126 = 127 levels pass and 1 + 127 = 128 do not.
  // The prefix is 31 characters long, so the 127th bracket stands at column 31 + 127 = 158. The
  // limit holds inside a skipped key as well.
  auto const nested = [](std::size_t depth) {
    return R"({"baseUrl":"https://a","extra":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(parse_provider_settings(nested(126)));
  EXPECT_EQ(parse_provider_settings(nested(127)).error(), "recursion limit exceeded at line 1 column 158");
  for (auto const& c : cases) {
    auto const read = parse_provider_settings(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error(), c.fault) << c.text;
  }
}

TEST(ProviderSettingsFile, LoadReadsTheFileOfTheDataFolder) {
  TempDir temp;
  AccountsTestApp app(temp.path());
  // A missing file is reported as "not configured yet", not as a file error.
  EXPECT_EQ(load_provider_settings(app).error(), "尚未配置私有 API");

  // Loading trims the outer whitespace and then all trailing slashes.
  temp.write("provider-settings.json", "{\"baseUrl\":\"  https://gw.example/v1// \",\"points\":7}");
  auto const loaded = load_provider_settings(app).value();
  EXPECT_EQ(loaded.base_url, "https://gw.example/v1");
  EXPECT_EQ(loaded.points, 7.0);

  // The URL rule is applied on loading too, so an address written into the file by other means is
  // still refused.
  temp.write("provider-settings.json", "{\"baseUrl\":\"http://192.168.1.5:8080\"}");
  EXPECT_EQ(load_provider_settings(app).error(), kGatewayUrlRefusedText);
  // The byte 0xff is not valid UTF-8, and such a file gives the same text as a missing one. An
  // empty file does reach the parser and gets its message.
  temp.write("provider-settings.json", "{\"baseUrl\":\"https://a\",\"username\":\"\xff\"}");
  EXPECT_EQ(load_provider_settings(app).error(), "尚未配置私有 API");
  temp.write("provider-settings.json", "");
  EXPECT_EQ(load_provider_settings(app).error(), "EOF while parsing a value at line 1 column 0");

  ProviderSettings settings;
  settings.base_url = "https://gw.example";
  settings.username = "u";
  settings.points = 1200;
  ASSERT_TRUE(save_provider_settings(app, settings));
  EXPECT_EQ(load_provider_settings(app).value(), settings);

  // Braces are needed: with parentheses this line would declare a function.
  AccountsTestApp without_folder{fs::path()};
  EXPECT_EQ(load_provider_settings(without_folder).error(), "unknown path");
}

// A kill or a full disk at any step of the settings write leaves the previous or the new file, whole; the
// next start clears the temporary a kill left.
TEST(ProviderSettingsFile, AFaultAtAnyStepOfTheWriteLeavesAWholeFile) {
  using testing::FileFaults;
  ProviderSettings before;
  before.base_url = "https://gw.example";
  before.username = "alice";
  before.device_id = "device-1";
  ProviderSettings after = before;
  after.base_url = "https://gw2.example";
  int steps = 0;
  {
    TempDir temp;
    AccountsTestApp app(temp.path());
    // A run without faults that only counts the file steps of a save, so that the loop below can
    // hit each one.
    FileFaults counting;
    ASSERT_TRUE(save_provider_settings(app, after));
    steps = counting.count();
  }
  // If the write gains or loses a step, this stops the test, and the "at < 3" below has to be
  // adapted along with it.
  ASSERT_EQ(steps, 3);  // write, rename, folder sync
  // Three steps in two modes give six rounds, each in its own folder.
  for (int at = 1; at <= steps; ++at) {
    for (auto const mode : {FileFaults::Mode::Stop, FileFaults::Mode::NoSpace}) {
      SCOPED_TRACE(testing::describe_fault(at, mode));
      TempDir temp;
      AccountsTestApp app(temp.path());
      // Saved before the faults are armed, so the previous file is whole.
      ASSERT_TRUE(save_provider_settings(app, before));
      // Stays empty when the simulated kill throws out of the save, which keeps that apart from a
      // save that returned a failure.
      std::optional<Status> saved;
      try {
        // Lives only inside the try block, so the clean-up and the load below run without faults.
        FileFaults faults(at, mode);
        saved = save_provider_settings(app, after);
      } catch (testing::ProcessStopped const&) {
      }
      // With the latest possible time as the limit, even a temporary written a moment ago counts
      // as stale.
      remove_stale_temporaries(temp.path(), fs::file_time_type::max());
      auto const now = load_provider_settings(app);
      ASSERT_TRUE(now) << now.error();
      if (saved && !*saved) {
        EXPECT_EQ(saved->error(), FileFaults::kNoSpaceText);
        // A failure at step 1 or 2 comes before the rename has taken effect, so the old file must
        // still be there. At step 3 the new name is already in place and only the folder sync
        // failed.
        if (at < 3) {
          EXPECT_EQ(*now, before);
        }
      }
      EXPECT_TRUE(*now == before || *now == after);
      // The one entry is the settings file; a leftover temporary would make it two.
      EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
    }
  }
}

// Two failures are kept apart: "refused" for an address that can be read but is not allowed, and
// "invalid" for text that is not taken as an address at all.
TEST(ModelGatewayUrl, AcceptsHttpsAndLoopbackHttpOnly) {
  std::string const refused(kGatewayUrlRefusedText);
  std::string const invalid(kGatewayUrlInvalidText);
  struct Case {
    std::string input;
    std::string expected;  // the normalised text, or the failure text
  };
  std::vector<Case> const cases = {
      {"  https://Gateway.Example:443/v1/ \n", "https://Gateway.Example:443/v1"},
      {"https://gw.example//", "https://gw.example"},
      {"HTTPS://gw.example", "HTTPS://gw.example"},
      {"http://localhost:8787/", "http://localhost:8787"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://[::1]:9000/api", "http://[::1]:9000/api"},
      {"http://LOCALHOST", "http://LOCALHOST"},
      {"http://0x7f.1", "http://0x7f.1"},  // the parser reads 127.0.0.1, and so does every other one
      {"http://127.0.0.2", refused},
      {"http://192.168.1.10", refused},
      {"http://gw.example", refused},
      {"ftp://gw.example", refused},
      {"ws://localhost", refused},
      {"https://user:pw@gw.example", refused},
      {"https://user@gw.example", refused},
      {"https://:pw@gw.example", refused},
      {"https://gw.example/?", refused},
      {"https://gw.example/?a=1", refused},
      {"https://gw.example/#", refused},
      {"https://gw.example/#top", refused},
      {"gw.example", invalid},
      {"", invalid},
      {"   ", invalid},
      {"///", invalid},
      {"https://", invalid},
      {"http://localhost\\@evil.example", invalid},
      {"https://gw.exa\tmple", invalid},
      {"https://gw.example/\x7f", invalid},
  };
  for (auto const& c : cases) {
    auto const result = validate_model_gateway_url(c.input);
    EXPECT_EQ(result ? *result : result.error(), c.expected) << c.input;
  }
}

// The test is on shape only: the text starts with "eyJ" and has exactly two dots. The parts
// between the dots may be empty, and nothing is decoded.
TEST(ModelGatewayUrl, RecognisesWebsiteLoginTokens) {
  EXPECT_TRUE(looks_like_website_login_token("eyJhbGciOi.eyJzdWIi.sig"));
  EXPECT_TRUE(looks_like_website_login_token("eyJ.."));
  EXPECT_FALSE(looks_like_website_login_token("eyJ.a"));
  EXPECT_FALSE(looks_like_website_login_token("eyJ.a.b.c"));
  EXPECT_FALSE(looks_like_website_login_token("sk-a.b.c"));
}

struct ProviderStatusTest : ::testing::Test {
  TempDir temp;
  // Built from temp.path(), so temp must be declared before it. The reverse order of destruction
  // then removes the folder last.
  AccountsTestApp app{temp.path()};

  // Captures stderr around the read, because the status read logs there. Captures cannot be
  // nested, so callers must not have one open already.
  ProviderStatus read_status(std::string* log = nullptr) {
    ::testing::internal::CaptureStderr();
    auto status = read_provider_status(app);
    auto const captured = ::testing::internal::GetCapturedStderr();
    if (log != nullptr) {
      *log = captured;
    }
    return status;
  }
};

TEST_F(ProviderStatusTest, MissingSettingsGiveAnEmptyStatusAndTwoLogLines) {
  // The key is stored to show that it does not make the provider configured while the settings
  // file is missing.
  ASSERT_TRUE(store_model_api_key(app, "sk-secret-key"));
  std::string log;
  auto const status = read_status(&log);
  EXPECT_EQ(status.base_url, "");
  EXPECT_FALSE(status.configured);
  EXPECT_FALSE(status.billing_authenticated);
  // Comparing the whole log also shows that the stored key is not printed.
  EXPECT_EQ(log, "[provider] status_read_start\n[provider] status_read_end configured=false billing_authenticated=false\n");
  EXPECT_EQ(to_compact_json(to_json(status)),
            R"({"baseUrl":"","configured":false,"billingAuthenticated":false,"username":null,"points":null,)"
            R"("expiresAt":null,"avatarUrl":null,"identities":null})");
}

TEST_F(ProviderStatusTest, FlagsFollowKeyUsernameAndRefreshToken) {
  // The username is present but empty, which differs from the missing one at the end of this test.
  temp.write("provider-settings.json",
             R"({"baseUrl":"https://gw.example/","username":"","points":1200,"deviceId":"d","avatarUrl":"https://a/p"})");
  EXPECT_FALSE(read_status().configured);  // no key anywhere

  ASSERT_TRUE(vault_save_model_api_key(app.vault(), "eyJhbGciOi.eyJzdWIi.sig"));
  EXPECT_FALSE(read_status().configured);  // a website login token is no model key

  ASSERT_TRUE(vault_save_model_api_key(app.vault(), "sk-model"));
  std::string log;
  auto status = read_status(&log);
  EXPECT_TRUE(status.configured);  // an empty username still counts
  EXPECT_FALSE(status.billing_authenticated);
  EXPECT_EQ(log.find("sk-model"), std::string::npos);

  // Billing follows the refresh token in the vault; no access token has been set in the session
  // yet.
  ASSERT_TRUE(vault_save_refresh_token(app.vault(), "rt"));
  status = read_status(&log);
  EXPECT_TRUE(status.billing_authenticated);
  EXPECT_EQ(log, "[provider] status_read_start\n[provider] status_read_end configured=true billing_authenticated=true\n");
  EXPECT_EQ(to_compact_json(to_json(status)),
            R"({"baseUrl":"https://gw.example","configured":true,"billingAuthenticated":true,"username":"",)"
            R"("points":1200.0,"expiresAt":null,"avatarUrl":"https://a/p","identities":null})");

  // Clearing the billing session forgets only the session's token: the vault's refresh token still counts.
  ASSERT_TRUE(set_session_access_token(app.session(), "at"));
  ASSERT_TRUE(provider_clear_billing_session(app));
  EXPECT_EQ(session_access_token(app.session()).error(), "请重新登录以启用消耗统计");
  EXPECT_TRUE(read_status().billing_authenticated);

  // The model key is still in the vault, so the missing username alone turns the flag off.
  temp.write("provider-settings.json", R"({"baseUrl":"https://gw.example"})");
  EXPECT_FALSE(read_status().configured);  // no username
}

TEST_F(ProviderStatusTest, CommandsAnswerTheirRecords) {
  ::testing::internal::CaptureStderr();
  auto const status = provider_get(app);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->configured);

  EXPECT_EQ(to_compact_json(to_json(provider_saved_login(app).value())), R"({"username":null,"passwordSaved":false})");
  // The record names the user and says whether a password is saved; the password itself is not
  // part of it.
  ASSERT_TRUE(vault_save_login_password(app.vault(), "alice", "pw"));
  EXPECT_EQ(to_compact_json(to_json(provider_saved_login(app).value())), R"({"username":"alice","passwordSaved":true})");
  EXPECT_EQ(to_compact_json(to_json(update_network_route())), R"({"proxyUrl":null})");

  try {
    // The exception leaves the block while the lock is held, which poisons the field. From then
    // on, clearing the billing session fails with its own text.
    auto lock = app.session().access_token.lock();
    throw std::runtime_error("failure while the token is locked");
  } catch (std::runtime_error const&) {
  }
  EXPECT_EQ(provider_clear_billing_session(app).error(), "登录状态不可用");
  try {
    // The same with the vault's lock, which makes the saved login unreadable.
    auto lock = app.vault().lock().lock();
    throw std::runtime_error("failure inside the vault");
  } catch (std::runtime_error const&) {
  }
  EXPECT_EQ(provider_saved_login(app).error(), "本机登录存储不可用");
}

// Unset times are written as null, so a reader finds the same four keys in each identity.
TEST(ProviderIdentityJson, EveryKeyPresentInOrder) {
  ProviderStatus status;
  ProviderIdentity identity;
  identity.provider = "dingtalk";
  identity.display_name = "张三";
  status.identities = std::vector<ProviderIdentity>{identity};
  EXPECT_EQ(to_compact_json(to_json(status)["identities"]),
            R"([{"provider":"dingtalk","displayName":"张三","verifiedAt":null,"lastLoginAt":null}])");
}

}  // namespace
}  // namespace orv
