// The design studio's commands through the dispatcher against the dev services: design images from the Ark
// stand-in, storyboards from the model gateway with its fallback model.
#include <gtest/gtest.h>

#include "accounts/session_credentials.h"
#include "build_settings.h"
#include "media/ark_access.h"
#include "support/files.h"
#include "tests/integration/dev_services_fixture.h"
#include "tools/dev-services/ark_service.h"
#include "tools/dev-services/model_gateway.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

class DesignStudioDevServices : public testing::DevServicesFixture {
 protected:
  void point_at_services() override {
    // Starts from the current settings, so fields not set below, such as the image endpoints, keep
    // their values.
    ArkSettings settings = ark_settings();
    settings.base_url = services->ark_base_url();
    settings.credentials = std::string("ARK_API_KEY=") + dev_services::kDevArkApiKey + "\n";
    // A name that occurs nowhere else, so a reply carrying it proves that the last fallback was
    // taken.
    settings.default_gateway_model = "fallback-model";
    set_ark_settings_for_testing(settings);
  }

  void TearDown() override {
    // The override belongs to the process and not to the fixture, so it would reach later tests if
    // it stayed.
    set_ark_settings_for_testing(std::nullopt);
    DevServicesFixture::TearDown();
  }

  void log_in() { DevServicesFixture::log_in("design-device"); }

  void write_catalogue(Json const& document) {
    ASSERT_TRUE(write_file_atomic(temp.path() / "data" / "models-catalog.json", document.dump()));
  }

  // Makes the next model request fail with this message.
  void fail_next(std::string message) {
    dev_services::GatewayScript script;
    script.status = 500;
    script.message = std::move(message);
    services->model_gateway().script(script);
  }

  std::string model_of_request(std::size_t index) {
    auto const requests = services->model_gateway().requests();
    // The index counts all gateway requests of the test from 0, failed ones included; at() throws
    // if there were fewer.
    return requests.at(index).json()->value("model", "");
  }
};

TEST_F(DesignStudioDevServices, DevBuildSettingsMatchTheStandIn) {
  if (!build_settings::kDevServices) GTEST_SKIP() << "not a dev build";
  EXPECT_EQ(read_ark_api_key(build_settings::kServiceCredentials), Result<std::string>(dev_services::kDevArkApiKey));
  // Compared position by position, because an endpoint is picked by its place in the list.
  for (std::size_t i = 0; i < std::size(dev_services::kDevArkImageEndpoints); ++i)
    EXPECT_EQ(build_settings::kArkImageEndpoints[i], dev_services::kDevArkImageEndpoints[i]);
  for (std::size_t i = 0; i < std::size(dev_services::kDevArkVideoEndpoints); ++i)
    EXPECT_EQ(build_settings::kArkVideoEndpoints[i], dev_services::kDevArkVideoEndpoints[i]);
}

TEST_F(DesignStudioDevServices, DesignImageFromTheArkStandIn) {
  auto reply = call("design_image_generate", {{"model", "seedream-5-0-pro"}, {"prompt", "海边的灯塔"}});
  ASSERT_TRUE(reply) << reply.error();
  std::string const url = (*reply)["imageUrl"];
  // The text after the comma is how the PNG signature begins in base64.
  EXPECT_TRUE(url.starts_with("data:image/png;base64,iVBORw0KGgo"));
  auto const requests = services->ark().requests();
  ASSERT_EQ(requests.size(), 1u);
  // The model name in the command is exchanged for an endpoint id before the request is sent.
  EXPECT_EQ(requests[0].json()->value("model", ""), dev_services::kDevArkImageEndpoints[0]);

  dev_services::ArkScript refused;
  refused.status = 401;
  services->ark().script(refused);
  EXPECT_EQ(call("design_image_generate", {{"model", "seedream-5-0-pro"}, {"prompt", "p"}}).error(), "图片模型凭证无效，请重新登录");
  dev_services::ArkScript padded;
  // 5 * 1024 * 1024 is 5242880 bytes. A reply of that size is reported like one without an image
  // address.
  padded.padded_body_bytes = 5 * 1024 * 1024;
  services->ark().script(padded);
  EXPECT_EQ(call("design_image_generate", {{"model", "seedream-5-0-pro"}, {"prompt", "p"}}).error(), "图片生成服务未返回图片地址");
}

TEST_F(DesignStudioDevServices, StoryboardFirstAttemptAndFallbacks) {
  log_in();
  // Both entries are marked as default. The one called auto is passed over, and x is asked for by
  // its modelId, not its id.
  write_catalogue(Json{{"models", Json::array({Json{{"id", "auto"}, {"isDefault", true}},
                                               Json{{"id", "x"}, {"modelId", "catalogue-model"}, {"isDefault", true}}})}});
  auto first = call("design_storyboard_complete", {{"prompt", "  一个关于灯塔的故事 "}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["model"], "glm-5.2");
  EXPECT_FALSE((*first)["text"].get<std::string>().empty());
  EXPECT_EQ(model_of_request(0), "glm-5.2");

  // The first attempt fails: the catalogue's default after "auto" is asked.
  fail_next("一号故障");
  auto second = call("design_storyboard_complete", {{"prompt", "灯塔"}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["model"], "catalogue-model");
  // Request 0 was the first storyboard, 1 the failed attempt of this one, and 2 its fallback.
  EXPECT_EQ(model_of_request(2), "catalogue-model");

  // No catalogue: the build's default model.
  std::filesystem::remove(temp.path() / "data" / "models-catalog.json");
  fail_next("一号故障");
  auto third = call("design_storyboard_complete", {{"prompt", "灯塔"}});
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ((*third)["model"], "fallback-model");

  // Both fail: the first text.
  fail_next("一号故障");
  // The scripts are used up in order, so the first attempt gets the first message and the fallback
  // the second.
  fail_next("二号故障");
  EXPECT_EQ(call("design_storyboard_complete", {{"prompt", "灯塔"}}).error(),
            "创作模型暂时不可用：一号故障（HTTP 500 Internal Server Error）");
  // One request for the first storyboard and two for each of the three that failed over: 1 + 2 + 2
  // + 2 = 7.
  EXPECT_EQ(services->model_gateway().requests().size(), 7u);

  EXPECT_EQ(call("design_storyboard_complete", {{"prompt", " \n "}}).error(), "创作描述不能为空");
  // 8001 letters are one more than the limit.
  EXPECT_EQ(call("design_storyboard_complete", {{"prompt", std::string(8001 * 3, 'a').substr(0, 8001)}}).error(),
            "创作描述不能超过 8000 个字符");
  // Still 7, so a blank or overlong prompt is refused before a request is made.
  EXPECT_EQ(services->model_gateway().requests().size(), 7u);
}

TEST_F(DesignStudioDevServices, StoryboardWithoutModelKey) {
  log_in();
  // The key is removed after the login, so the session exists but has nothing to send to the
  // gateway.
  ASSERT_TRUE(clear_model_api_key(app));
  EXPECT_EQ(call("design_storyboard_complete", {{"prompt", "灯塔"}}).error(), "创作模型暂时不可用：请先登录私有 API");
  EXPECT_TRUE(services->model_gateway().requests().empty());
}

}  // namespace
}  // namespace orv
