#pragma once

// The dev services on loopback and a headless application set up as the program sets itself up, with its
// dispatcher: what the integration tests of the service-backed commands share.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "account_service/service_address.h"
#include "command/http_clients.h"
#include "host/headless_app.h"
#include "dispatch/command_dispatcher.h"
#include "shell/command_registration.h"
#include "shell/managed_states.h"
#include "tests/support/temp_dir.h"
#include "tools/dev-services/dev_services.h"

namespace orv::testing {

class DevServicesFixture : public ::testing::Test {
 protected:
  // Before the services start: a test's own service options.
  virtual void adjust_services(dev_services::DevServicesOptions& options) { (void)options; }
  // After the services start and the account service points at them, before the states are placed: a test's
  // own settings for testing (undone in its TearDown, which calls this one's).
  virtual void point_at_services() {}

  void SetUp() override {
    dev_services::DevServicesOptions options;
    adjust_services(options);
    auto started = dev_services::DevServices::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    services = std::move(*started);
    set_http_client_builder_for_testing([](HttpClientOptions client_options) {
      client_options.proxy = {};
      return HttpClient::build(std::move(client_options));
    });
    set_account_service_base_url_for_testing(services->account_base_url());
    point_at_services();
    manage_startup_states(app.state());
    manage_command_states(app);
    DispatcherOptions dispatcher_options;
    register_all_commands(dispatcher_options.handlers);
    dispatcher.emplace(app, std::move(dispatcher_options));
  }

  void TearDown() override {
    set_account_service_base_url_for_testing(std::nullopt);
    set_http_client_builder_for_testing(nullptr);
  }

  // The arguments travel as text, as from the interface.
  Result<Json> call(std::string name, Json const& args = Json::object()) {
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto answer = promise->get_future();
    dispatcher->handle({std::move(name), Json::parse(args.dump()), "main", "app://localhost"},
                       [promise](Result<Json> result) { promise->set_value(std::move(result)); });
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within 30 s";
      // The reply still refers to the promise it shares, so nothing here dangles.
      return fail(std::string("no answer"));
    }
    return answer.get();
  }

  // Logs in as the demo user (the login's diagnostics on standard error are swallowed).
  void log_in(std::string const& device_uuid) {
    ::testing::internal::CaptureStderr();
    auto const status = call("provider_login_password", {{"input",
                                                           {{"username", dev_services::kDemoUsername},
                                                            {"password", dev_services::kDemoPassword},
                                                            {"deviceUuid", device_uuid},
                                                            {"rememberPassword", false}}}});
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(status) << status.error();
  }

  std::unique_ptr<dev_services::DevServices> services;
  TempDir temp;
  HeadlessApp app{HeadlessApp::Paths{.app_data_dir = temp.path() / "data",
                                     .app_log_dir = temp.path() / "logs",
                                     .resource_dir = temp.path() / "resources"}};
  std::optional<CommandDispatcher> dispatcher;
};

}  // namespace orv::testing
