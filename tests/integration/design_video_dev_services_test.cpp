// The video task commands through the dispatcher against the dev services' Ark stand-in: a task is created,
// followed to its finished video (fetched and checked as WebM), and cancelled.
#include <gtest/gtest.h>

#include "media/ark_access.h"
#include "tests/integration/dev_services_fixture.h"
#include "tools/dev-services/ark_service.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

class DesignVideoDevServices : public testing::DevServicesFixture {
 protected:
  void point_at_services() override {
    ArkSettings settings = ark_settings();
    settings.base_url = services->ark_base_url();
    settings.video_endpoints.assign(std::begin(dev_services::kDevArkVideoEndpoints), std::end(dev_services::kDevArkVideoEndpoints));
    settings.credentials = std::string("ARK_API_KEY=") + dev_services::kDevArkApiKey + "\n";
    set_ark_settings_for_testing(settings);
    // The variable is kept for TearDown and then unset, so the key in the settings is the one
    // under test.
    if (char const* value = std::getenv("ARK_API_KEY")) saved_key = value;
    unsetenv("ARK_API_KEY");
  }

  void TearDown() override {
    // Restored only if it was set before; otherwise the variable stays absent.
    if (saved_key) setenv("ARK_API_KEY", saved_key->c_str(), 1);
    set_ark_settings_for_testing(std::nullopt);
    DevServicesFixture::TearDown();
  }

  // The default model accepts the 20 seconds used here. The blanks around the prompt are there to
  // be trimmed, as the request body checked below shows.
  Result<Json> create(std::string model = "doubao-seedance-2-5-260628") {
    return call("design_video_create", {{"model", model},
                                        {"prompt", " 海边的灯塔 "},
                                        {"ratio", "16:9"},
                                        {"resolution", "720p"},
                                        {"duration", 20},
                                        {"referenceImages", {"https://refs.example/a.png"}}});
  }

  // Empty when the environment had no key, which is different from a key that was set but empty.
  std::optional<std::string> saved_key;
};

TEST_F(DesignVideoDevServices, CreateFollowToTheVideoAndCancel) {
  auto created = create();
  ASSERT_TRUE(created) << created.error();
  std::string const id = (*created)["taskId"];
  EXPECT_EQ((*created)["status"], "queued");
  EXPECT_TRUE((*created)["videoUrl"].is_null());

  std::vector<std::string> statuses;
  Json task;
  for (int i = 0; i < 5 && (statuses.empty() || statuses.back() != "succeeded"); ++i) {
    // The id is padded with blanks on purpose; the path checked below must contain it without
    // them.
    auto queried = call("design_video_query", {{"taskId", " " + id + " "}});
    ASSERT_TRUE(queried) << queried.error();
    task = *queried;
    statuses.push_back(task["status"]);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"queued", "running", "succeeded"}));
  ASSERT_TRUE(task["videoUrl"].is_string());

  // The video address is fetched with a plain client, outside the dispatcher, to show that it
  // works by itself.
  auto client = HttpClient::build({});
  ASSERT_TRUE(client);
  auto video = client->send(HttpRequest::get(task["videoUrl"]));
  ASSERT_TRUE(video) << video.error().message;
  EXPECT_EQ(video->status, 200);
  EXPECT_EQ(video->header("Content-Type"), "video/webm");
  // EBML magic, then the "webm" doc type.
  EXPECT_TRUE(video->body.starts_with("\x1A\x45\xDF\xA3"));
  EXPECT_NE(video->body.find("webm"), std::string::npos);

  // What the stand-in received: the endpoint id, the bearer key, the sorted compact body.
  auto const requests = services->ark().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + dev_services::kDevArkApiKey);
  // The whole body is compared, so a changed key order or an extra field fails here.
  // generate_audio and watermark are not in the command's arguments; the program adds them.
  EXPECT_EQ(requests[0].body,
            R"({"content":[{"text":"海边的灯塔","type":"text"},)"
            R"({"image_url":{"url":"https://refs.example/a.png"},"role":"reference_image","type":"image_url"}],)"
            R"("duration":20,"generate_audio":true,"model":"ep-20260101000000-vid01","ratio":"16:9",)"
            R"("resolution":"720p","watermark":false})");
  // Request 0 was the create, so request 1 is the first query.
  EXPECT_EQ(requests[1].path, "/api/v3/contents/generations/tasks/" + id);

  // A finished task cannot be cancelled; an unfinished one can, and reads back "cancelled".
  auto refused = call("design_video_cancel", {{"taskId", id}});
  ASSERT_FALSE(refused);
  // The service's own text and the HTTP status are both kept in the message.
  EXPECT_EQ(refused.error(), "取消视频任务失败：A finished task cannot be cancelled.（HTTP 400 Bad Request）");
  // Same arguments but another model: the permitted duration depends on the model, so 20 seconds
  // is refused here.
  auto second = create("doubao-seedance-2-0-fast-260128");
  ASSERT_FALSE(second) << "20 s is too long for a 2.0 model";
  second = create("doubao-seedance-2-5-260628");
  ASSERT_TRUE(second) << second.error();
  auto cancelled = call("design_video_cancel", {{"taskId", (*second)["taskId"]}});
  ASSERT_TRUE(cancelled) << cancelled.error();
  // Success is a bare true; the new state only shows in the query that follows.
  EXPECT_EQ(*cancelled, Json(true));
  auto after = call("design_video_query", {{"taskId", (*second)["taskId"]}});
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ((*after)["status"], "cancelled");
}

TEST_F(DesignVideoDevServices, StandInChecksAndScripts) {
  // A wrong key and an unknown endpoint are the service's refusals, passed on with their status.
  ArkSettings settings = ark_settings();
  settings.credentials = "ARK_API_KEY=wrong\n";
  set_ark_settings_for_testing(settings);
  EXPECT_EQ(create().error(), "The API key in the request is missing or invalid.（HTTP 401 Unauthorized）");
  // The right key goes back first; otherwise the unknown endpoint would be hidden behind another
  // 401.
  settings.credentials = std::string("ARK_API_KEY=") + dev_services::kDevArkApiKey + "\n";
  settings.video_endpoints[0] = "ep-20990101000000-nope0";
  set_ark_settings_for_testing(settings);
  EXPECT_EQ(create().error(), "The model or endpoint does not exist.（HTTP 404 Not Found）");

  // A well-formed id that nobody created is left to the service to judge.
  EXPECT_EQ(call("design_video_query", {{"taskId", "cgt-none"}}).error(), "The task does not exist.（HTTP 404 Not Found）");
  auto const before = services->ark().requests().size();
  // The id becomes part of the request path, where a/../b would point to another resource. It is
  // refused locally, which the unchanged request count confirms.
  EXPECT_EQ(call("design_video_query", {{"taskId", "a/../b"}}).error(), "任务标识无效");
  EXPECT_EQ(services->ark().requests().size(), before);

  dev_services::ArkScript non_json;
  non_json.status = 502;
  // The body is not JSON, so a general text with the status is shown in place of the HTML.
  non_json.body = "<html>bad gateway</html>";
  services->ark().script(non_json);
  EXPECT_EQ(call("design_video_query", {{"taskId", "cgt-none"}}).error(), "生成服务返回错误（HTTP 502 Bad Gateway）");
  dev_services::ArkScript dropped;
  // Without a response head there is no status to report, so the message speaks of the connection.
  dropped.drop_before_head = true;
  services->ark().script(dropped);
  EXPECT_EQ(call("design_video_query", {{"taskId", "cgt-none"}}).error(), "无法连接视频生成服务");
}

}  // namespace
}  // namespace orv
