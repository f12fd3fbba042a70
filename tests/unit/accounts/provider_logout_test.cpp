/*
 * Drives the two logout commands and the local clearing commands against a scripted loopback HTTP
 * server, partly through the dispatcher and partly by direct call. A test scripts the server's
 * answers, runs a command, then compares the reply, the recorded requests and what is left in the
 * session, the vault and the data folder. The fixture starts logged in as "alice". A logout wipes
 * that state, so a test that runs several commands has to log in and write the runtime files again
 * before the next one.
 */
#include "accounts/provider_logout.h"

#include <future>

#include <gtest/gtest.h>

#include "accounts/local_vault.h"
#include "accounts/session_credentials.h"
#include "dispatch/command_dispatcher.h"
#include "shell/command_registration.h"
#include "accounts/session_refresh.h"
#include "tests/unit/accounts/loopback_account_service.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// The failure text, or nothing on success.
template <typename R>
std::string error_of(R const& result) {
  // error() is read only on failure, so a success compares equal to "".
  return result ? std::string() : result.error();
}
using testing::LoopbackAccountService;
using testing::login_answer;

// The reply of the all-devices logout when the service did not confirm it. It says that this
// machine is logged out but the other devices are not, so it is an error even though the local
// part is done.
constexpr char kNotConfirmed[] = "已退出本机登录，但未能退出其他设备，请检查网络后重新登录再试";

// Builds a logged-in application and a dispatcher with the full set of registered commands, so
// call() takes the same route as a request from the shell.
struct ProviderLogoutTest : ::testing::Test {
  ProviderLogoutTest() {
    service.log_in("alice");
    write_runtime_files();
    DispatcherOptions options;
    register_all_commands(options.handlers);
    // Handlers run on a thread of their own while the test thread blocks in call(). Nothing joins
    // these threads, so a test has to wait for the answer before the fixture goes away.
    options.executor = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
    dispatcher.emplace(service.app.handle(), std::move(options));
  }

  // A logout deletes both files. Without writing them again, a later loop round would find them
  // absent before its command ran, and the check would prove nothing.
  void write_runtime_files() {
    service.temp.write("omp-home/models.yml", "providers: {}\n");
    service.temp.write("omp-home/config.yml", "model: x\n");
  }

  // Turns the dispatcher's callback into a blocking call. The promise is shared because a
  // std::function must be copyable and a promise is not. The wait has no time limit, so a handler
  // that never replies hangs the test, and one that replies twice makes set_value throw.
  Result<Json> call(std::string name, std::string_view body = "{}") {
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto answer = promise->get_future();
    dispatcher->handle({std::move(name), Json::parse(body), "main", "app://localhost"},
                       [promise](Result<Json> result) { promise->set_value(std::move(result)); });
    return answer.get();
  }

  bool exists(fs::path const& relative) { return fs::exists(service.temp.path() / relative); }

  // Nothing of the login is left on this machine.
  void expect_logged_out(std::string const& context) {
    // Looks in all three places that hold parts of a login: session memory, vault and data folder.
    // EXPECT rather than ASSERT lets one run report every leftover, and the context names the loop
    // case that left it.
    EXPECT_EQ(service.session_token(), std::nullopt) << context;
    EXPECT_FALSE(session_model_api_key(service.app.session())) << context;
    EXPECT_EQ(service.vault_refresh(), std::nullopt) << context;
    EXPECT_FALSE(vault_model_api_key(service.app.vault())) << context;
    EXPECT_FALSE(exists("provider-settings.json")) << context;
    EXPECT_FALSE(exists("omp-home/models.yml")) << context;
    EXPECT_FALSE(exists("omp-home/config.yml")) << context;
  }

  // Only POST requests count, so a request sent with another method shows up here as nothing sent.
  std::vector<testing::ReceivedRequest> sent(std::string const& path) { return service.server.requests_to("POST", path); }

  LoopbackAccountService service;
  // Optional because the handlers must be registered in the options before the dispatcher is built
  // from them. Declared after service, so it is destroyed first, while the application whose
  // handle it was given still exists.
  std::optional<CommandDispatcher> dispatcher;
};

TEST_F(ProviderLogoutTest, LogoutTellsTheServiceAboutThisDeviceAndClearsTheLogin) {
  service.server.on("POST", "/api/auth/logout").reply_json(200, {{"success", true}});

  // A logout takes no arguments: the unknown key must not make it fail. Success is a JSON null,
  // not an object.
  EXPECT_EQ(call("provider_logout", R"({"ignored":true})").value(), Json(nullptr));

  auto const requests = sent("/api/auth/logout");
  ASSERT_EQ(requests.size(), 1u);
  // The body is compared as text, so key order and spacing count too.
  EXPECT_EQ(requests[0].body, R"({"deviceId":"device-1","refreshToken":"rt-alice"})");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer at-alice");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  expect_logged_out("logout");
}

// Logging out while a renewal is slow: neither the logout nor provider_clear_session waits for it, and its
// late answer does not bring the login back.
TEST_F(ProviderLogoutTest, LogoutAndClearingDoNotWaitForARenewal) {
  using namespace std::chrono_literals;
  service.server.on("POST", "/api/auth/logout").reply_json(200, Json{{"success", true}});
  for (std::string const command : {"provider_logout", "provider_clear_session"}) {
    // The first round ends logged out, so the second command needs a fresh login to have something
    // to clear.
    service.log_in("alice");
    write_runtime_files();
    // The late answer is a valid new login for "alice2". If it were stored after the logout,
    // expect_logged_out would find its tokens.
    service.server.on("POST", "/api/auth/refresh").reply_json(200, login_answer("alice2")).delay_head(6s);
    // Empties the record so that the wait below can only be satisfied by the renewal's own
    // request.
    service.server.clear_requests();
    auto renewal = std::async(std::launch::async, [&] { return refresh_session_credentials(service.app, "at-alice"); });
    // The command must start while the renewal is in flight. Without this wait it could finish
    // before the renewal sent anything, and the test would pass without testing the overlap.
    ASSERT_TRUE(service.server.wait_for_requests(1));

    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(call(command)), "") << command;
    // Waiting would take the renewal's 6 s; half of it is slack for the sanitizers on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3000ms) << command;
    // get() blocks until the delayed answer has been handled, so the check after it sees the state
    // the renewal leaves behind. The renewal itself must report failure, because its login is
    // gone.
    EXPECT_FALSE(renewal.get()) << command;
    expect_logged_out(command);
  }
}

TEST_F(ProviderLogoutTest, LogoutAllSendsNoBodyAndClearsTheLogin) {
  service.server.on("POST", "/api/auth/logout-all").reply_json(200, {{"success", true}});

  EXPECT_EQ(call("provider_logout_all").value(), Json(nullptr));

  auto const requests = sent("/api/auth/logout-all");
  ASSERT_EQ(requests.size(), 1u);
  // The access token in the header is all that this request carries; the device id and refresh
  // token of the single-device logout are absent.
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer at-alice");
  EXPECT_TRUE(sent("/api/auth/logout").empty());
  expect_logged_out("logout-all");
}

TEST_F(ProviderLogoutTest, ASessionWithoutAccessTokenIsRenewedBeforeTheLogout) {
  // Only the access token in memory goes; the refresh token stays in the vault, and the renewal
  // works from that.
  ASSERT_TRUE(clear_session_access_token(service.app.session()));
  service.server.on("POST", "/api/auth/refresh").reply_json(200, login_answer("alice2"));
  service.server.on("POST", "/api/auth/logout").reply_json(200, {{"success", true}});

  EXPECT_TRUE(provider_logout(service.app));

  auto const requests = sent("/api/auth/logout");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer at-alice2");
  // The refresh token is the renewed one, rt-alice2 and not rt-alice, so the logout has to read
  // the vault after the renewal and not before it.
  EXPECT_EQ(requests[0].body, R"({"deviceId":"device-1","refreshToken":"rt-alice2"})");
  expect_logged_out("renewed");
}

// Without what the request needs nothing is sent; the local login is cleared all the same. The single
// device logout stays quiet about it, the all-devices one says the other devices were not signed out.
TEST_F(ProviderLogoutTest, MissingLoginPartsSendNothingButStillClear) {
  // Each case starts from a complete login and breaks one part of it, except the first, which
  // removes all of them.
  struct {
    char const* name;
    std::function<void(LoopbackAccountService&)> damage;
  } const cases[] = {
      {"nobody logged in", [](LoopbackAccountService& s) {
         (void)clear_session_access_token(s.app.session());
         (void)vault_clear_refresh_token(s.app.vault());
         fs::remove(s.temp.path() / "provider-settings.json");
       }},
      {"no settings", [](LoopbackAccountService& s) { fs::remove(s.temp.path() / "provider-settings.json"); }},
      {"no device id", [](LoopbackAccountService& s) {
         // The rest of the settings stays valid, so the missing device id is the only reason to
         // send nothing.
         s.temp.write("provider-settings.json", R"({"baseUrl":"https://gw.example/v1","username":"alice"})");
       }},
      {"blank device id", [](LoopbackAccountService& s) {
         // A device id of a single space counts as missing.
         s.temp.write("provider-settings.json", R"({"baseUrl":"https://gw.example/v1","username":"alice","deviceId":" "})");
       }},
      {"no refresh token", [](LoopbackAccountService& s) { (void)vault_clear_refresh_token(s.app.vault()); }},
      {"no token and the renewal fails", [](LoopbackAccountService& s) {
         (void)clear_session_access_token(s.app.session());
         // Without an access token the logout first tries a renewal. The 401 ends that, and no
         // token is left to authorise a request with.
         s.server.on("POST", "/api/auth/refresh").reply_json(401, Json::object());
       }},
  };
  // Both logouts run through the six cases, twelve rounds in all.
  for (bool const all : {false, true}) {
    for (auto const& c : cases) {
      std::string const context = std::string(c.name) + (all ? " (all)" : "");
      service.log_in("alice");
      write_runtime_files();
      c.damage(service);
      // Cleared after the damage, so that only requests made by the logout itself are looked at.
      service.server.clear_requests();

      auto const answer = all ? provider_logout_all(service.app) : provider_logout(service.app);
      if (all) {
        EXPECT_EQ(error_of(answer), kNotConfirmed) << context;
      } else {
        // The streamed text is evaluated only when the check fails, so error() is not called on a
        // success.
        EXPECT_TRUE(answer) << context << ": " << answer.error();
      }
      EXPECT_TRUE(sent("/api/auth/logout").empty()) << context;
      // This holds for a missing device id or refresh token as well, although the all-devices
      // request would carry neither.
      EXPECT_TRUE(sent("/api/auth/logout-all").empty()) << context;
      expect_logged_out(context);
    }
  }
}

// What the service answers never changes the single-device logout; the all-devices logout is only reported
// done when the service confirmed it.
TEST_F(ProviderLogoutTest, TheAnswerDecidesOnlyTheAllDevicesReply) {
  // A status of 200 is not enough to confirm: a body with success false or an HTML page does not
  // count. A 204 without a body does.
  struct {
    char const* name;
    std::function<void(testing::ScriptedRoute&)> answer;
    bool confirmed;
  } const cases[] = {
      {"200", [](auto& route) { route.reply_json(200, {{"success", true}}); }, true},
      {"204", [](auto& route) { route.reply(204); }, true},
      {"success false", [](auto& route) { route.reply_json(200, {{"success", false}, {"message", "no"}}); }, false},
      {"403", [](auto& route) { route.reply_json(403, {{"message", "forbidden"}}); }, false},
      {"html 502", [](auto& route) { route.reply(502, "<html>bad gateway</html>", "text/html"); }, false},
      {"html 200", [](auto& route) { route.reply(200, "<html>portal</html>", "text/html"); }, false},
      {"connection dropped", [](auto& route) { route.drop().always(); }, false},
  };
  for (bool const all : {false, true}) {
    std::string const path = all ? "/api/auth/logout-all" : "/api/auth/logout";
    for (auto const& c : cases) {
      std::string const context = std::string(c.name) + (all ? " (all)" : "");
      service.log_in("alice");
      write_runtime_files();
      service.server.clear_requests();
      c.answer(service.server.on("POST", path));

      auto const answer = all ? provider_logout_all(service.app) : provider_logout(service.app);
      if (all && !c.confirmed) {
        EXPECT_EQ(error_of(answer), kNotConfirmed) << context;
      } else {
        EXPECT_TRUE(answer) << context << ": " << answer.error();
      }
      // Checks that the request went out, not how often, so the number of tries is left open.
      EXPECT_FALSE(sent(path).empty()) << context;
      expect_logged_out(context);
    }
  }
}

TEST_F(ProviderLogoutTest, WithTheServiceDownLogoutAllClearsLocallyAndSaysSo) {
  std::string closed_origin;
  {
    // The server lives only inside this block. Its address is kept, and later connections to it
    // find nobody listening.
    testing::ScriptedHttpServer gone;
    closed_origin = gone.url();
  }
  set_account_service_base_url_for_testing(closed_origin);

  EXPECT_EQ(error_of(call("provider_logout_all")), kNotConfirmed);
  expect_logged_out("logout-all");

  // The command above removed the login, so the single-device logout needs a new one.
  service.log_in("alice");
  write_runtime_files();
  EXPECT_EQ(call("provider_logout").value(), Json(nullptr));
  expect_logged_out("logout");
}

TEST_F(ProviderLogoutTest, AllDevicesRenewAnExpiredTokenOnceAndSendAgain) {
  // Two answers are scripted for the same path and served in order: the first request gets the
  // 401, the repeated one the 200.
  service.server.on("POST", "/api/auth/logout-all").reply_json(401, {{"code", "access_token_expired"}});
  service.server.on("POST", "/api/auth/refresh").reply_json(200, login_answer("alice2"));
  service.server.on("POST", "/api/auth/logout-all").reply_json(200, {{"success", true}});

  EXPECT_TRUE(provider_logout_all(service.app));

  auto const requests = sent("/api/auth/logout-all");
  // Exactly two: the refused request and one repeat after the renewal.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer at-alice2");
  expect_logged_out("renewed");

  // The single-device logout is not retried.
  service.log_in("alice");
  service.server.clear_requests();
  service.server.on("POST", "/api/auth/logout").reply_json(401, Json::object());
  EXPECT_TRUE(provider_logout(service.app));
  EXPECT_EQ(sent("/api/auth/logout").size(), 1u);
  EXPECT_TRUE(sent("/api/auth/refresh").empty());
}

TEST_F(ProviderLogoutTest, AFileThatCannotBeRemovedIsReportedWhileTheRestIsCleared) {
  // A folder with a file in it takes the place of config.yml, so deleting that path as a file
  // fails.
  fs::remove(service.temp.path() / "omp-home/config.yml");
  service.temp.write("omp-home/config.yml/inside", "x");
  service.server.on("POST", "/api/auth/logout").reply_json(200, {{"success", true}});

  EXPECT_EQ(error_of(call("provider_logout")), "Is a directory (os error 21)");

  // expect_logged_out cannot be used here, because it also requires config.yml to be gone. The
  // lines below check the other parts one by one.
  EXPECT_TRUE(exists("omp-home/config.yml/inside"));
  EXPECT_FALSE(exists("provider-settings.json"));
  EXPECT_FALSE(exists("omp-home/models.yml"));
  EXPECT_EQ(service.session_token(), std::nullopt);
  EXPECT_EQ(service.vault_refresh(), std::nullopt);
  EXPECT_FALSE(resolve_model_api_key(service.app));

  // Once the folder is gone, repeating the logout finishes it.
  fs::remove_all(service.temp.path() / "omp-home/config.yml");
  // By now no login is left, and the single-device logout still succeeds, so it can be repeated
  // until the files are gone.
  EXPECT_EQ(call("provider_logout").value(), Json(nullptr));
}

TEST_F(ProviderLogoutTest, ClearingCommandsAreRoutedWithTheirArguments) {
  EXPECT_EQ(call("provider_clear_model_session", R"({"ignored":1})").value(), Json(nullptr));
  // Clearing the model session removes config.yml only; models.yml stays until the whole session
  // is cleared.
  EXPECT_FALSE(exists("omp-home/config.yml"));
  EXPECT_TRUE(exists("omp-home/models.yml"));

  EXPECT_EQ(call("provider_clear_session").value(), Json(nullptr));
  expect_logged_out("clear session");
  // Both clearing commands work on this machine alone and do not tell the service.
  EXPECT_TRUE(service.server.requests().empty());

  // A missing, null or non-boolean flag is an argument error. It must differ from the "please
  // confirm first" text, which is kept for an explicit false.
  for (auto const* body : {"{}", R"({"confirmed":null})", R"({"confirmed":"yes"})"}) {
    auto const answer = call("provider_reset_damaged_credentials", body);
    ASSERT_FALSE(answer) << body;
    EXPECT_NE(answer.error(), "请先确认重置本机登录存储") << body;
  }
  EXPECT_EQ(error_of(call("provider_reset_damaged_credentials", R"({"confirmed":false})")), "请先确认重置本机登录存储");
  // With true the request gets past the confirmation, and the store then refuses because it is not
  // damaged.
  EXPECT_EQ(error_of(call("provider_reset_damaged_credentials", R"({"confirmed":true})")), "登录存储没有损坏，无需重置");
}

}  // namespace
}  // namespace orv
