// generate_image through the dispatcher against the dev model gateway's images route: the demo login's model
// key, a PNG picture and a JPEG one (stored as PNG), and the stand-in's scripted failures.
#include <gtest/gtest.h>

#include "images/image_generation.h"
#include "images/picture_codec.h"
#include "support/base64.h"
#include "support/files.h"
#include "tests/integration/dev_services_fixture.h"
#include "tools/dev-services/model_gateway.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

class ImageGatewayDevServices : public testing::DevServicesFixture {
 protected:
  // Reads the address from `services`, so the dev services must already be running when the
  // fixture calls this.
  void point_at_services() override {
    set_image_gateway_settings_for_testing(ImageGatewaySettings{.base_url = services->model_gateway_base_url()});
  }

  // The override is dropped before the base teardown, so no later test is pointed at the address
  // of this fixture's gateway.
  void TearDown() override {
    set_image_gateway_settings_for_testing(std::nullopt);
    DevServicesFixture::TearDown();
  }

  void log_in() { DevServicesFixture::log_in("image-device"); }
};

TEST_F(ImageGatewayDevServices, GeneratesPngFromPngAndJpegPictures) {
  log_in();
  // The prompt doubles as the callId, which gives the two calls different ids, and it labels a
  // failed format check.
  for (auto const* prompt : {"一只猫", "一只猫，jpeg"}) {
    auto reply = call("generate_image", {{"callId", prompt}, {"threadId", "thread"}, {"prompt", prompt}, {"size", nullptr}});
    ASSERT_TRUE(reply) << reply.error();
    std::string const path = (*reply)["path"];
    EXPECT_TRUE(path.starts_with((temp.path() / "data" / "generated-images").string()));
    auto saved = read_file_text(path);
    ASSERT_TRUE(saved);
    std::span<std::uint8_t const> bytes(reinterpret_cast<std::uint8_t const*>(saved->data()), saved->size());
    // The format is detected from the saved bytes, not from the file name, so a JPEG picture
    // stored without conversion fails here.
    EXPECT_EQ(detect_picture_format(bytes), PictureFormat::Png) << prompt;
    EXPECT_EQ((*reply)["imageDataUrl"], "data:image/png;base64," + base64_encode(*saved));
    // The null size sent above is reported back as "auto".
    EXPECT_EQ((*reply)["size"], "auto");
  }
  auto const requests = services->model_gateway().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/images/generations");
  EXPECT_EQ(requests[0].header("X-Orvendale-Mode"), "image");
}

TEST_F(ImageGatewayDevServices, ScriptedFailuresAndAnUnknownKey) {
  // No login: the model key is missing and nothing is sent.
  EXPECT_FALSE(call("generate_image", {{"callId", "c"}, {"threadId", "t"}, {"prompt", "p"}}));
  EXPECT_TRUE(services->model_gateway().requests().empty());
  log_in();
  dev_services::GatewayScript oversized;
  // 42 MiB is 44,040,192 bytes, so this answer is one byte larger than that.
  oversized.oversized_bytes = 44'040'193;
  services->model_gateway().script(oversized);
  dev_services::GatewayScript chunked_error;
  chunked_error.status = 400;
  chunked_error.chunked = true;
  chunked_error.message = "提示词不合规 (request id: 42)";
  // Scripts are used up in the order they were added: call c1 meets the oversized answer and c2
  // the chunked 400.
  services->model_gateway().script(chunked_error);
  EXPECT_EQ(call("generate_image", {{"callId", "c1"}, {"threadId", "t"}, {"prompt", "p"}}).error(), "图片生成渠道返回的数据过大");
  // The gateway's own message reaches the caller, but its trailing " (request id: 42)" is cut off.
  EXPECT_EQ(call("generate_image", {{"callId", "c2"}, {"threadId", "t"}, {"prompt", "p"}}).error(), "提示词不合规");
}

}  // namespace
}  // namespace orv
