/*
 * Runs a password login from the typed name to the stored result against a scripted loopback
 * server. A test scripts the login route, logs in, then looks at the requests the server recorded
 * and at the settings, vault and session left behind. Errors are provoked in the input, on the
 * wire and at each store step, to show what is sent and what is kept. The last fixture sends the
 * same login through the command dispatcher to check how its JSON arguments are decoded.
 */
#include "accounts/password_login.h"

#include <chrono>
#include <future>

#include <sys/resource.h>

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
using testing::login_answer;

struct PasswordLoginTest : ::testing::Test {
  // Standard error is captured only around the call. GoogleTest allows one such capture at a time,
  // so a caller must not have its own open.
  Result<ProviderStatus> log_in(std::string username, std::string password, std::string device = "device-1",
                                bool remember = false) {
    ::testing::internal::CaptureStderr();  // the status reader's diagnostics
    auto status = login_with_password(service.app, {username, password, device, remember});
    ::testing::internal::GetCapturedStderr();
    return status;
  }
  // Counts since the last clear_requests, or since the test began.
  std::size_t login_requests() { return service.server.requests_to("POST", "/api/auth/login").size(); }

  LoopbackAccountService service;
};

TEST_F(PasswordLoginTest, SendsTheExactBodyStoresTheLoginAndRemembersThePassword) {
  service.server.on("POST", "/api/auth/login").reply_json(200, login_answer("alice"));

  // The name and device id are trimmed, the ideographic space included, but the password is not:
  // its inner and trailing spaces must reach both the request body and the vault.
  auto status = log_in("  alice\u3000", "p a s s ", " device-1 ", true);
  ASSERT_TRUE(status) << status.error();

  auto const requests = service.server.requests_to("POST", "/api/auth/login");
  ASSERT_EQ(requests.size(), 1u);
  // A comparison of the whole text, so an extra member or another key order fails too.
  EXPECT_EQ(requests[0].body,
            R"({"client":"orvendale-desktop","deviceUuid":"device-1","password":"p a s s ","username":"alice"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].header("Authorization"));

  EXPECT_EQ(to_compact_json(to_json(*status)),
            R"({"baseUrl":"https://gw.example/v1","configured":true,"billingAuthenticated":true,"username":"alice",)"
            R"("points":null,"expiresAt":null,"avatarUrl":null,"identities":null})");
  EXPECT_EQ(service.session_token(), "at-alice");
  EXPECT_EQ(service.vault_refresh(), "rt-alice");
  EXPECT_EQ(resolve_model_api_key(service.app).value(), "sk-alice");
  EXPECT_EQ(load_provider_settings(service.app)->device_id, "device-1");
  // Looked up under the trimmed name, not the one typed.
  EXPECT_EQ(vault_saved_password_for(service.app.vault(), "alice").value(), "p a s s ");
}

// The service accepted Bob; then each store step in turn fails (a full disk at every file operation of the
// settings and the vault, the password that cannot be remembered among them, then a session that cannot take
// the tokens): Alice's login stays exactly as it was, her remembered password included.
TEST_F(PasswordLoginTest, EachStoreStepFailingLeavesThePreviousLoginWhole) {
  using testing::FileFaults;
  // ASSERT_TRUE returns from the enclosing function, so this lambda must return void, and a
  // failure in it does not stop the test by itself. The route answers with Bob's login, so what
  // fails later is the storing.
  auto alice_logged_in = [](LoopbackAccountService& s) {
    s.log_in("alice");
    ASSERT_TRUE(vault_save_login_password(s.app.vault(), "alice", "pw-alice"));
    s.server.on("POST", "/api/auth/login").reply_json(200, login_answer("bob")).always();
  };
  int steps = 0;
  {
    // Its constructor points the global service address at its own server, taking over from the
    // fixture's service, and its destructor clears that address. The block therefore has to end
    // before the loop builds the next one.
    LoopbackAccountService s;
    alice_logged_in(s);
    // Without arguments it only counts. It is created after Alice's setup so that her file
    // operations are left out.
    FileFaults counting;
    ASSERT_TRUE(login_with_password(s.app, {"bob", "pw-bob", "device-2", true}));
    steps = counting.count();
  }
  // Also guards the table of texts below, which has seven entries for at = 0 to 6.
  ASSERT_EQ(steps, 6);  // the settings file and the vault record, three operations each
  // Round 0 breaks the session and no file; 1 to 3 hit the settings file and 4 to 6 the vault
  // record.
  for (int at = 0; at <= steps; ++at) {
    SCOPED_TRACE(at == 0 ? std::string("session refuses the tokens") : testing::describe_fault(at, FileFaults::Mode::NoSpace));
    // A new service for each round, since a poisoned session or a half-finished login must not
    // reach the next one.
    LoopbackAccountService s;
    alice_logged_in(s);
    auto const before = testing::LoginSnapshot::of(s);
    Result<ProviderStatus> login;
    if (at == 0) {
      // The snapshot reads the session while ignoring poison, so Alice's token can still be
      // compared afterwards.
      s.app.session().access_token.poison_for_testing();
      login = login_with_password(s.app, {"bob", "pw-bob", "device-2", true});
    } else {
      // Lives only in this branch, so the checks below read the files without injected faults.
      FileFaults faults(at, FileFaults::Mode::NoSpace);
      login = login_with_password(s.app, {"bob", "pw-bob", "device-2", true});
    }
    ASSERT_FALSE(login);
    // The settings answer the OS text, the vault its own texts (write, rename, folder flush).
    static char const* const kTexts[] = {"登录状态不可用",        FileFaults::kNoSpaceText,   FileFaults::kNoSpaceText,
                                         FileFaults::kNoSpaceText, "无法写入本机登录状态", "无法原子保存本机登录状态",
                                         "无法写入本机登录状态"};
    // For example, at = 5 fails the vault's rename and gets the atomic-save text, while 4 and 6
    // share the write text.
    EXPECT_EQ(login.error(), kTexts[at]);
    EXPECT_EQ(testing::LoginSnapshot::of(s), before);
    EXPECT_EQ(vault_saved_password_for(s.app.vault(), "alice").value_or(""), "pw-alice");
    // A temporary file left by a failed save would make this three.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(s.app.vault_dir()), std::filesystem::directory_iterator()), 2);
  }
}

// An answer that trickles or never ends is cut by the account client's whole-answer deadline and size cap:
// the login answers the read-failure text in time, without holding the answer in memory.
TEST(PasswordLoginBounds, ATricklingOrHugeAnswerIsAReadFailure) {
  using namespace std::chrono_literals;
  auto peak_rss_bytes = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux reports ru_maxrss in KiB. It is a high-water mark that never falls, so a difference
    // shows only growth beyond the earlier peak.
    return static_cast<long long>(usage.ru_maxrss) * 1024;
  };
  LoopbackAccountService service;
  std::optional<HttpClientOptions> given;
  // The service's constructor installs a builder of its own, so this one has to be set after it.
  set_http_client_builder_for_testing([&given](HttpClientOptions options) {
    // Copied before the changes below, so that the 60 s checked later is the value the client
    // asked for and not the test's 1 s.
    given = options;
    options.proxy = {};
    options.answer_time_limit = 1s;  // the real minute, shortened for the test
    return HttpClient::build(std::move(options));
  });
  auto& trickle = service.server.on("POST", "/api/auth/login").reply(200).chunk("{\"success\":true,");
  // Twenty pauses of 200 ms add up to 4 s. No single gap is long, so it takes a limit on the whole
  // answer to stop this.
  for (int i = 0; i < 20; ++i) trickle.chunk(" ", 200ms);
  auto const started = std::chrono::steady_clock::now();
  EXPECT_EQ(login_with_password(service.app, {"bob", "pw", "device-1", false}).error(), "账号登录响应读取失败，请稍后重试");
  // Lies between the 1 s limit and the 4 s the script needs, so waiting for the full answer would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->answer_time_limit, 60s);
  EXPECT_EQ(given->max_answer_bytes, 16u * 1024 * 1024);

  // 100 MiB of whitespace after a valid start: refused once 16 MiB have arrived.
  long long const baseline = peak_rss_bytes();
  // The 64 MiB allowed for growth of the peak leaves room above the 16 MiB cap, yet holding all
  // 100 MiB would exceed it.
  service.server.on("POST", "/api/auth/login").reply(200).chunk("{\"a\":").repeat_chunk(std::string(1 << 20, ' '), 100);
  EXPECT_EQ(login_with_password(service.app, {"bob", "pw", "device-1", false}).error(), "账号登录响应读取失败，请稍后重试");
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks in quarantine: its peak says nothing about what was held.
  EXPECT_LT(peak_rss_bytes() - baseline, 64ll * 1024 * 1024);
#else
  (void)baseline;
#endif
  EXPECT_EQ(service.vault_refresh(), std::nullopt);
}

// Limits count bytes of UTF-8, not characters; a refused input sends nothing.
TEST_F(PasswordLoginTest, InputLimitsInBytes) {
  service.server.on("POST", "/api/auth/login").reply_json(200, login_answer("x")).always();
  // The character takes three bytes, so 107 of them make 321, one over the limit of 320.
  std::string chinese_321_bytes;  // 107 characters
  for (int i = 0; i < 107; ++i) chinese_321_bytes += "账";
  // Each limit is tried at its last accepted and first refused length. Trimming comes before
  // counting: the device id with a space on each side is 130 bytes long and still passes as 128.
  // The mixed device id has 121 characters but 42 + 12 + 75 = 129 bytes, so it is refused.
  struct {
    std::string username, password, device;
    char const* expected;  // empty: accepted and sent
  } const cases[] = {
      {std::string(320, 'u'), "pw", "d", ""},
      {std::string(321, 'u'), "pw", "d", "账号格式无效"},
      {chinese_321_bytes, "pw", "d", "账号格式无效"},
      {" \t\u3000", "pw", "d", "账号格式无效"},
      {"alice", std::string(4096, 'p'), "d", ""},
      {"alice", std::string(4097, 'p'), "d", "密码格式无效"},
      {"alice", "pw", " " + std::string(128, 'd') + " ", ""},
      {"alice", "pw", std::string(129, 'd'), "设备标识必须是 1-128 字符"},
      {"alice", "pw", std::string(42, 'd') + "设备标识" + std::string(75, 'd'), "设备标识必须是 1-128 字符"},
      {"alice", "pw", "\u00a0", "设备标识必须是 1-128 字符"},
  };
  for (auto const& c : cases) {
    // Makes the count below belong to this row alone, as 1 or 0.
    service.server.clear_requests();
    auto const status = log_in(c.username, c.password, c.device);
    if (*c.expected == '\0') {
      EXPECT_TRUE(status) << status.error();
      EXPECT_EQ(login_requests(), 1u);
    } else {
      EXPECT_EQ(status.error(), c.expected) << c.username.size() << "/" << c.password.size() << "/" << c.device;
      EXPECT_EQ(login_requests(), 0u);
    }
  }
}

TEST_F(PasswordLoginTest, AnEmptyPasswordUsesOnlyThePasswordRememberedForThisAccount) {
  service.server.on("POST", "/api/auth/login").reply_json(200, login_answer("alice")).always();

  // Nothing is remembered yet. The same text is expected again once Bob's password is saved, so
  // the answer does not tell the two situations apart.
  EXPECT_EQ(log_in("alice", "").error(), "已保存密码不属于当前账号，请重新输入密码");
  ASSERT_TRUE(vault_save_login_password(service.app.vault(), "bob", "bob-pw"));
  EXPECT_EQ(log_in("alice", "").error(), "已保存密码不属于当前账号，请重新输入密码");
  EXPECT_EQ(login_requests(), 0u);

  ASSERT_TRUE(vault_save_login_password(service.app.vault(), "alice", "remembered"));
  // The name is trimmed before it is compared with the remembered one, so " alice " matches.
  ASSERT_TRUE(log_in(" alice ", "", "device-1", /*remember=*/false));
  auto const requests = service.server.requests_to("POST", "/api/auth/login");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].json().value()["password"], "remembered");
  // Not asked to remember it: the remembered login is forgotten although this login used it.
  EXPECT_EQ(vault_saved_login(service.app.vault())->username, std::nullopt);
}

TEST_F(PasswordLoginTest, RefusalsAndIncompleteAnswersStoreNothing) {
  // Both answers are successful logins that lack a single member, so each must be refused for that
  // member alone.
  auto no_gateway = login_answer("bob");
  no_gateway["data"].erase("modelBaseUrl");
  auto no_refresh = login_answer("bob");
  no_refresh["data"].erase("refreshToken");
  // The service's own message is shown trimmed when there is one; otherwise the HTTP status fills
  // in. A success of false is a refusal even with status 200 and a token in the answer. A body
  // that is not JSON has its own text, and the last row keeps dropping the connection in case the
  // request is tried again.
  struct {
    std::function<void(testing::ScriptedRoute&)> script;
    char const* expected;
  } const cases[] = {
      {[](auto& r) { r.reply(401, R"({"success":false,"message":" 账号或密码错误 "})"); }, "账号或密码错误"},
      {[](auto& r) { r.reply(500, R"({"detail":"x"})"); }, "账号登录失败（HTTP 500）"},
      {[](auto& r) { r.reply(200, R"({"success":false,"data":{"accessToken":"at"}})"); }, "账号登录失败（HTTP 200）"},
      {[](auto& r) { r.reply(502, "<html>bad gateway</html>", "text/html"); }, "账号登录服务暂时返回了无法识别的数据，请稍后重试"},
      {[&](auto& r) { r.reply_json(200, no_gateway); }, "登录成功，但未返回模型网关地址"},
      {[&](auto& r) { r.reply_json(200, no_refresh); }, "PRILVO 登录成功，但未返回 Refresh Token，请更新服务端后重试"},
      {[](auto& r) { r.drop().always(); }, "认证服务网络异常，请稍后重试"},
  };
  // With Alice logged in first, storing nothing means that her values stay, which is a stronger
  // check than finding empty ones.
  service.log_in("alice");
  auto const settings_before = read_file_text(service.temp.path() / "provider-settings.json").value();
  for (auto const& c : cases) {
    auto& route = service.server.on("POST", "/api/auth/login");
    c.script(route);
    EXPECT_EQ(log_in("bob", "pw").error(), c.expected);
  }
  EXPECT_EQ(service.session_token(), "at-alice");
  EXPECT_EQ(service.vault_refresh(), "rt-alice");
  EXPECT_EQ(read_file_text(service.temp.path() / "provider-settings.json").value(), settings_before);
}

TEST_F(PasswordLoginTest, WithoutADisplayNameTheAccountNameIsShown) {
  auto answer = login_answer("alice");
  answer["data"].erase("displayName");
  service.server.on("POST", "/api/auth/login").reply_json(200, answer);
  // The fallback is the trimmed name, not the text as typed.
  EXPECT_EQ(log_in(" alice ", "pw")->username, "alice");
}

struct PasswordLoginCommandTest : PasswordLoginTest {
  PasswordLoginCommandTest() {
    DispatcherOptions options;
    register_all_commands(options.handlers);
    // Each task runs on its own detached thread, so handle can return before the command is done
    // and call has to wait for the answer.
    options.executor = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
    dispatcher.emplace(service.app.handle(), std::move(options));
  }

  Result<Json> call(std::string_view body) {
    // Shared because std::function needs a copyable callable and a promise can only be moved. It
    // also keeps the promise alive if the worker is still inside set_value when this function
    // returns.
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto answer = promise->get_future();
    ::testing::internal::CaptureStderr();
    dispatcher->handle({"provider_login_password", Json::parse(body), "main", "app://localhost"},
                       [promise](Result<Json> result) { promise->set_value(std::move(result)); });
    // Must come before the capture ends, so that what the worker thread prints is still caught.
    auto result = answer.get();
    ::testing::internal::GetCapturedStderr();
    return result;
  }

  // Optional because its options are filled in the constructor body. As a member of the derived
  // fixture it is destroyed before the service whose app it uses.
  std::optional<CommandDispatcher> dispatcher;
};

TEST_F(PasswordLoginCommandTest, ReadsItsInputAsObjectOrArray) {
  service.server.on("POST", "/api/auth/login").reply_json(200, login_answer("alice")).always();
  // The unknown member x is ignored.
  EXPECT_EQ(call(R"({"input":{"username":"alice","password":"pw","deviceUuid":"d","rememberPassword":false,"x":1}})")
                ->at("username"),
            "alice");
  // An array gives the fields by position: name, password, device id, remember.
  EXPECT_EQ(call(R"({"input":["alice","pw","d",true]})")->at("billingAuthenticated"), true);

  constexpr auto kPrefix = "invalid args `input` for command `provider_login_password`: ";
  // Each row breaks one thing: no input key, the wrong kind of input, one element short, one field
  // missing, or a wrong type in object or array form. The expected texts are matched in full,
  // prefix included.
  struct {
    char const* body;
    std::string expected;
  } const cases[] = {
      {R"({})", std::string(kPrefix) + "command provider_login_password missing required key input"},
      {R"({"input":"alice"})", std::string(kPrefix) + "invalid type: string \"alice\", expected struct PasswordLoginInput"},
      {R"({"input":["alice","pw","d"]})", std::string(kPrefix) + "invalid length 3, expected struct PasswordLoginInput with 4 elements"},
      {R"({"input":{"username":"alice","password":"pw","deviceUuid":"d"}})", std::string(kPrefix) + "missing field `rememberPassword`"},
      {R"({"input":{"username":5,"password":"pw","deviceUuid":"d","rememberPassword":true}})",
       std::string(kPrefix) + "invalid type: integer `5`, expected a string"},
      {R"({"input":["alice","pw","d","yes"]})", std::string(kPrefix) + "invalid type: string \"yes\", expected a boolean"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(call(c.body).error(), c.expected) << c.body;
  }
  // Only the two accepted calls at the top reached the server; the six bad inputs were refused
  // before any request.
  EXPECT_EQ(login_requests(), 2u);
}

}  // namespace
}  // namespace orv
