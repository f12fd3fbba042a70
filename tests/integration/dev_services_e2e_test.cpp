// The program's own commands against the local dev services, as a user runs them: the password login of the
// demo account, a billing call, the model catalogue and a streamed chat, each routed by the dispatcher of a
// headless application set up as the program sets itself up.
#include <gtest/gtest.h>

#include "account_service/models_catalog.h"
#include "chat/chat_events.h"
#include "tests/integration/dev_services_fixture.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

class DevServicesEndToEnd : public testing::DevServicesFixture {
 protected:
  void adjust_services(dev_services::DevServicesOptions& options) override { options.stream_pause = 1ms; }

  Json login_input(std::string const& password) {
    return {{"input",
             {{"username", dev_services::kDemoUsername},
              {"password", password},
              {"deviceUuid", "e2e-device"},
              {"rememberPassword", false}}}};
  }

  // The chat events emitted so far, once the one carrying a final type has arrived.
  std::vector<Json> chat_events_until_done() {
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    for (std::size_t seen = 0;;) {
      std::vector<Json> chat;
      for (auto const& event : app.events())
        if (event.name == kChatEventName) chat.push_back(event.payload);
      if (!chat.empty() && (chat.back()["type"] == "complete" || chat.back()["type"] == "error")) return chat;
      auto const now_seen = app.wait_for_events_beyond(seen, deadline);
      if (now_seen == seen) {
        ADD_FAILURE() << "the chat stream did not end";
        return chat;
      }
      seen = now_seen;
    }
  }
};

TEST_F(DevServicesEndToEnd, LoginBillingCatalogueAndAStreamedChat) {
  ::testing::internal::CaptureStderr();  // the login's diagnostics
  EXPECT_EQ(call("provider_login_password", login_input("not-the-password")).error(), "账号或密码错误");
  auto const status = call("provider_login_password", login_input(dev_services::kDemoPassword));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["username"], dev_services::kDemoDisplayName);
  EXPECT_EQ((*status)["billingAuthenticated"], true);
  EXPECT_EQ((*status)["baseUrl"], services->model_gateway_base_url());

  // Billing: the service's whole envelope; an expired token is renewed once on the way.
  auto const points = call("billing_points");
  ASSERT_TRUE(points) << points.error();
  EXPECT_EQ((*points)["success"], true);
  EXPECT_TRUE((*points)["data"].contains("points"));
  services->accounts().expire_access_tokens();
  auto const records = call("billing_sync", {{"deviceId", "e2e-device"}, {"records", {{{"id", "u1"}, {"model", "gpt-5.2"}}}}});
  ASSERT_TRUE(records) << records.error();
  EXPECT_EQ((*records)["data"]["accepted"], 1);
  EXPECT_EQ(services->accounts().refresh_request_count(), 1u);
  EXPECT_EQ(call("billing_summary", {{"range", "0d"}}).error(), "统计范围必须为 1d～365d");

  // The catalogue: fetched and cached, then not modified for its own tag.
  auto const catalogue = call("models_catalog_fetch");
  ASSERT_TRUE(catalogue) << catalogue.error();
  EXPECT_EQ((*catalogue)["status"], 200);
  ASSERT_TRUE((*catalogue)["etag"].is_string());
  EXPECT_TRUE((*catalogue)["body"]["data"]["models"].is_array());
  EXPECT_EQ(load_cached_catalog_models(app), "gpt-5.2");
  auto const again = call("models_catalog_fetch", {{"ifNoneMatch", (*catalogue)["etag"]}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, (Json{{"status", 304}, {"etag", (*catalogue)["etag"]}, {"body", nullptr}}));

  // A streamed chat with the model key and gateway that the login stored.
  auto const started = call("chat_stream", {{"requestId", "e2e-1"},
                                            {"model", "gpt-5.2"},
                                            {"effort", "medium"},
                                            {"messages", {{{"role", "user"}, {"text", "端到端的问候"}}}},
                                            {"webSearch", false},
                                            {"fastMode", false}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, Json(nullptr));
  auto const events = chat_events_until_done();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "complete") << events.back().dump();
  std::string text;
  for (auto const& event : events)
    if (event["type"] == "delta") text += event["delta"].get<std::string>();
  EXPECT_NE(text.find("端到端的问候"), std::string::npos) << text;
  for (auto const& event : events) EXPECT_EQ(event["requestId"], "e2e-1");
}

}  // namespace
}  // namespace orv
