// Logging out against the local account service: the sessions the service ends are the ones the commands
// name, and the local login is gone afterwards.
#include <gtest/gtest.h>

#include "account_service/service_address.h"
#include "accounts/password_login.h"
#include "accounts/provider_logout.h"
#include "accounts/session_credentials.h"
#include "command/http_clients.h"
#include "support/http_client.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/accounts/test_app.h"
#include "tools/dev-services/dev_services.h"

namespace orv {
namespace {

class LogoutDevServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = dev_services::DevServices::start({});
    ASSERT_TRUE(started) << started.error();
    services = std::move(*started);
    // Replaces whatever proxy setting a caller passes with an empty one before building, so the
    // commands under test use the same setting as `client()`.
    set_http_client_builder_for_testing([](HttpClientOptions options) {
      options.proxy = {};
      return HttpClient::build(std::move(options));
    });
    // Needs the started services, because the address is read from them.
    set_account_service_base_url_for_testing(services->account_base_url());
  }
  void TearDown() override {
    set_account_service_base_url_for_testing(std::nullopt);
    set_http_client_builder_for_testing(nullptr);
  }

  void log_in_here() {
    auto status = provider_login_password(app, {dev_services::kDemoUsername, dev_services::kDemoPassword, "device-here", false});
    ASSERT_TRUE(status) << status.error();
  }

  // The access token of a login of the same account on another device.
  std::string log_in_elsewhere() {
    // This request bypasses `app`, so the login stored there is not touched. The different
    // deviceUuid makes it a second session of the same account.
    Json body{{"client", "orvendale-desktop"}, {"deviceUuid", "device-there"}, {"password", dev_services::kDemoPassword},
              {"username", dev_services::kDemoUsername}};
    auto answer = client().send(std::move(HttpRequest::post(services->account_base_url() + "/api/auth/login").json(body)));
    EXPECT_TRUE(answer && answer->status == 200);
    return answer ? parse_json(answer->body).value()["data"]["accessToken"].get<std::string>() : std::string();
  }

  // Returns 0 when no HTTP answer arrived, so a failed connection can pass neither for a live
  // session (200) nor for an ended one (401).
  int profile_status(std::string const& access_token) {
    auto answer = client().send(HttpRequest::get(services->account_base_url() + "/api/auth/me")
                                    .header("Authorization", "Bearer " + access_token));
    return answer ? answer->status : 0;
  }

  HttpClient client() { return HttpClient::build({.proxy = {}}).value(); }

  std::unique_ptr<dev_services::DevServices> services;
  testing::TempDir temp;
  // Declared after `temp` because it is built from its path. Members are destroyed in reverse
  // order, so the app goes before its folder.
  testing::AccountsTestApp app{temp.path()};
};

TEST_F(LogoutDevServicesTest, LogoutEndsThisDeviceOnlyAndLogoutAllEndsEvery) {
  std::string const there = log_in_elsewhere();
  log_in_here();
  // Taken before the logout, since afterwards the app no longer gives out a token and the ended
  // session could not be probed.
  std::string const here = current_access_token(app).value();

  ASSERT_TRUE(provider_logout(app));
  EXPECT_EQ(profile_status(here), 401);
  EXPECT_EQ(profile_status(there), 200);
  EXPECT_FALSE(current_access_token(app));
  EXPECT_FALSE(resolve_model_api_key(app));

  // The first logout removed the local login, so a new one is needed for the second command. The
  // session elsewhere answered 200 until now, which ties its 401 below to `provider_logout_all`.
  log_in_here();
  ASSERT_TRUE(provider_logout_all(app));
  EXPECT_EQ(profile_status(there), 401);
  EXPECT_FALSE(current_access_token(app));
}

}  // namespace
}  // namespace orv
