/*
 * Calls account commands by name through a real CommandDispatcher, to show that they are
 * registered and that their answers come back as JSON. The fixture registers the handlers, runs
 * each task on its own thread, and turns the callback into a blocking call. Vault, session and
 * settings file are shared by the steps of the test, so their order matters.
 */
#include <future>

#include <gtest/gtest.h>

#include "accounts/local_vault.h"
#include "accounts/session_credentials.h"
#include "dispatch/command_dispatcher.h"
#include "shell/command_registration.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/accounts/test_app.h"

namespace orv {
namespace {

using testing::AccountsTestApp;
using testing::TempDir;

struct AccountCommandsTest : ::testing::Test {
  AccountCommandsTest() {
    DispatcherOptions options;
    register_all_commands(options.handlers);
    // Tasks run on another thread, so call can block on the future without blocking the work it
    // waits for.
    options.executor = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
    dispatcher.emplace(app.handle(), std::move(options));
  }

  Result<Json> call(std::string name, std::string_view body = "{}") {
    // Shared with the callback, because the detached thread may still be inside set_value when the
    // waiting caller returns.
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto answer = promise->get_future();
    dispatcher->handle({std::move(name), Json::parse(body), "main", "app://localhost"},
                       [promise](Result<Json> result) { promise->set_value(std::move(result)); });
    return answer.get();
  }

  TempDir temp;
  AccountsTestApp app{temp.path()};
  // Declared last and so destroyed first, while the app and folder it works on still exist.
  std::optional<CommandDispatcher> dispatcher;
};

TEST_F(AccountCommandsTest, RoutedThroughTheDispatcherIgnoringArguments) {
  EXPECT_EQ(call("update_network_route", R"({"proxyUrl":"http://proxy:3128"})").value(), Json::parse(R"({"proxyUrl":null})"));

  ASSERT_TRUE(vault_save_login_password(app.vault(), "alice", "pw"));
  EXPECT_EQ(call("provider_saved_login", R"({"ignored":1})").value(),
            Json::parse(R"({"username":"alice","passwordSaved":true})"));

  ASSERT_TRUE(set_session_access_token(app.session(), "at"));
  EXPECT_EQ(call("provider_clear_billing_session").value(), Json(nullptr));
  // The error text shows that the clear emptied the session, not just that it answered null.
  EXPECT_EQ(session_access_token(app.session()).error(), "请重新登录以启用消耗统计");

  // The trailing slash of baseUrl is gone in the answer. The model key saved next makes configured
  // true, while billingAuthenticated is false since the access token was cleared above.
  temp.write("provider-settings.json", R"({"baseUrl":"https://gw.example/","username":"alice","points":3})");
  ASSERT_TRUE(vault_save_model_api_key(app.vault(), "sk-model"));
  ::testing::internal::CaptureStderr();
  auto const status = call("provider_get");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status.value(), Json::parse(R"({"baseUrl":"https://gw.example","configured":true,"billingAuthenticated":false,
      "username":"alice","points":3.0,"expiresAt":null,"avatarUrl":null,"identities":null})"));
}

}  // namespace
}  // namespace orv
