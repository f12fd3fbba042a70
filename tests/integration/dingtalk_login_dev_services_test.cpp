// The DingTalk login of the program against the local dev services: the start and the exchange as the
// program sends them, the login pages followed over HTTP the way the login window follows them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "account_service/service_address.h"
#include "accounts/dingtalk_oauth_exchange.h"
#include "accounts/dingtalk_oauth_rules.h"
#include "accounts/dingtalk_oauth_start.h"
#include "command/http_clients.h"
#include "support/form_urlencoded.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/accounts/test_app.h"
#include "tools/dev-services/dev_services.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

TEST(DingTalkLoginDevServices, StartFollowTheTrustedPagesAndExchange) {
  auto started = dev_services::DevServices::start({});
  ASSERT_TRUE(started) << started.error();
  auto services = std::move(*started);
  set_http_client_builder_for_testing([](HttpClientOptions options) {
    options.proxy = {};
    return HttpClient::build(std::move(options));
  });
  set_account_service_base_url_for_testing(services->account_base_url());
  testing::TempDir temp;
  testing::AccountsTestApp app(temp.path());

  auto launch = start_dingtalk_oauth(app, "login", "device-1", std::nullopt);
  ASSERT_TRUE(launch) << launch.error();
  DingTalkHosts const hosts = dingtalk_hosts();
  EXPECT_TRUE(is_trusted_oauth_host(launch->authorize_url, hosts)) << launch->authorize_url;

  // The stand-in login page, then its confirmation, whose redirects end on the success page.
  HttpClientOptions options;
  options.time_limit = 5s;
  options.proxy = {};
  auto client = HttpClient::build(options);
  ASSERT_TRUE(client);
  auto page = client->send(HttpRequest::get(launch->authorize_url));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  std::string const confirm =
      services->account_base_url() + "/dev/dingtalk/confirm?" + form_urlencoded_serialize({{"state", launch->state}});
  EXPECT_TRUE(is_trusted_oauth_host(confirm, hosts));
  auto success = client->send(HttpRequest::get(confirm));
  ASSERT_TRUE(success);
  ASSERT_TRUE(is_dingtalk_callback_url(success->final_url, hosts)) << success->final_url;
  auto ticket = read_dingtalk_callback_ticket(success->final_url);
  ASSERT_TRUE(ticket);

  auto result = complete_dingtalk_login(app, {*ticket, "device-1", false});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->provider_name, "dingtalk");
  EXPECT_TRUE(result->provider.billing_authenticated);
  ASSERT_TRUE(result->provider.identities);
  EXPECT_TRUE(std::ranges::any_of(*result->provider.identities,
                                  [](ProviderIdentity const& identity) { return identity.provider == "dingtalk"; }));
  EXPECT_TRUE(session_access_token(app.session()));
  // A ticket is good once.
  EXPECT_EQ(complete_dingtalk_login(app, {*ticket, "device-1", false}).error(), "钉钉登录票据无效或已使用，请重新扫码");

  set_account_service_base_url_for_testing(std::nullopt);
  set_http_client_builder_for_testing(nullptr);
}

}  // namespace
}  // namespace orv
