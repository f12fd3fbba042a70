/*
 * Runs run_image_generation against a scripted HTTP server that plays the image gateway, from the
 * checks on a request to the saved file. The fixture supplies the model key, the gateway address
 * and a temporary data folder, and its single ImageGenerationState is what concurrent calls share.
 * Tests of overlapping calls first wait until the server has received a request, so the order of
 * the calls is known. The number of requests received shows whether a call was sent, shared or
 * answered from disk.
 */
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/session_credentials.h"
#include "host/headless_app.h"
#include "images/image_files.h"
#include "images/image_generation.h"
#include "images/picture_codec.h"
#include "support/base64.h"
#include "support/files.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/temp_dir.h"
#include "tools/dev-services/dev_pictures.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kRoute[] = "/v1/images/generations";

// The body holds a real encoded PNG, because the command checks the picture it receives before
// saving it.
std::string png_reply(std::string_view seed = "p") {
  std::string const png = dev_services::encode_dev_png(dev_services::draw_dev_picture(seed));
  return to_compact_json(Json{{"data", Json::array({Json{{"b64_json", base64_encode(png)}}})}});
}

class ImageGenerationCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The credentials must be managed first: the next line dereferences what `try_get` finds.
    app.state().manage(std::make_shared<SessionCredentials>());
    ASSERT_TRUE(set_session_model_api_key(*app.state().try_get<SessionCredentials>(), "sk-model"));
    // The base URL ends in a slash, yet requests must arrive at `/v1/images/generations` without a
    // doubled one.
    set_image_gateway_settings_for_testing(ImageGatewaySettings{.base_url = server.url("/v1/"), .time_limit = 10s});
  }
  // The override lives outside the fixture and would otherwise reach later tests with the address
  // of a server that is gone.
  void TearDown() override { set_image_gateway_settings_for_testing(std::nullopt); }

  ImageGenerationRequest request(std::string call = "call-1", std::string thread = "thread-1") {
    return ImageGenerationRequest{call, thread, "一只猫", std::nullopt, std::nullopt, std::nullopt};
  }
  Result<GeneratedImage> run(ImageGenerationRequest const& r) { return run_image_generation(app, state, r); }
  std::future<Result<GeneratedImage>> start(ImageGenerationRequest r) {
    // `std::launch::async` forces a thread of its own; a deferred call would not start until
    // `get()`, and the calls would never overlap.
    return std::async(std::launch::async, [this, r = std::move(r)] { return run(r); });
  }
  fs::path image_path(std::string_view thread, std::string_view call) {
    return dir.path() / "generated-images" / generated_image_file_name(thread, call);
  }

  // Declared before `app`, whose initializer reads its path.
  testing::TempDir dir;
  HeadlessApp app{HeadlessApp::Paths{.app_data_dir = dir.path(), .app_log_dir = dir.path() / "logs", .resource_dir = dir.path()}};
  ImageGenerationState state;
  testing::ScriptedHttpServer server;
};

TEST_F(ImageGenerationCommand, RefusedBeforeAnyRequest) {
  // The limit counts characters, not bytes: 12,000 of these take 36,000 bytes in UTF-8 and must
  // still pass.
  std::string const chinese_12000 = [] {
    std::string text;
    for (int i = 0; i < 12'000; ++i) text += "猫";
    return text;
  }();
  // Starts from a valid request and applies one change, so the expected text belongs to that
  // change.
  auto with = [&](auto change) {
    auto r = request();
    change(r);
    return r;
  };
  struct Case {
    ImageGenerationRequest request;
    std::string_view text;
  };
  // Some rows also fix the order of the checks: the call id is reported before the thread id, and
  // ten references are counted before any is decoded. An empty size is refused, unlike one left
  // unset.
  for (auto const& [r, text] : std::vector<Case>{
           {with([](auto& r) { r.call_id = " \t"; r.thread_id = ""; }), "图片请求标识无效"},
           {with([](auto& r) { r.thread_id = "\u3000"; }), "图片任务标识无效"},
           {with([](auto& r) { r.prompt = "  \n"; }), "图片描述不能为空"},
           {with([&](auto& r) { r.prompt = chinese_12000 + "猫"; }), "图片描述不能超过 12000 个字符"},
           {with([](auto& r) { r.size = "1024X1024"; }), "不支持的图片尺寸"},
           {with([](auto& r) { r.size = ""; }), "不支持的图片尺寸"},
           {with([](auto& r) { r.quality = "ultra"; }), "不支持的图片质量"},
           {with([](auto& r) { r.reference_images = std::vector<std::string>(10, "broken"); }), "图像编辑最多支持 9 张参考图"},
           {with([](auto& r) { r.reference_images = std::vector<std::string>{"data:image/png;base64,@@"}; }), "图片数据无法解码"},
       }) {
    auto result = run(r);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error(), text);
  }
  // The refusals above must all happen before anything is sent.
  EXPECT_TRUE(server.requests().empty());

  // Exactly 12,000 characters pass.
  server.on("POST", kRoute).reply(200, png_reply());
  EXPECT_TRUE(run(with([&](auto& r) { r.prompt = chinese_12000; })));
}

TEST_F(ImageGenerationCommand, GeneratesSavesAndAnswersFromDisk) {
  server.on("POST", kRoute).reply(200, png_reply());
  // The blanks around both ids must be gone from the file name and from the idempotency key.
  auto r = request(" call-1 ", " thread-1 ");
  r.quality = "high";
  auto image = run(r);
  ASSERT_TRUE(image) << image.error();
  fs::path const path = image_path("thread-1", "call-1");
  EXPECT_EQ(image->path, path.string());
  EXPECT_EQ(image->size, "auto");
  EXPECT_EQ(image->quality, "high");
  auto saved = read_file_text(path);
  ASSERT_TRUE(saved);
  // The answer carries the same bytes as the saved file.
  EXPECT_EQ(image->image_data_url, "data:image/png;base64," + base64_encode(*saved));

  auto const requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto const& received = requests[0];
  EXPECT_EQ(received.header("Authorization"), "Bearer sk-model");
  // The key joins a prefix, the thread, the call and the model, so repeating the same call sends
  // the same key.
  EXPECT_EQ(received.header("Idempotency-Key"), "orvendale-image:thread-1:call-1:doubao-seedream-5-0-260128");
  EXPECT_EQ(received.header("X-Orvendale-Mode"), "image");
  EXPECT_EQ(received.json()->value("prompt", ""), "一只猫");
  // Asked again: the saved file answers with this call's options, and no request goes out.
  r.size = "1024x1024";
  // The file name depends on the thread and call alone, so changed options still find the saved
  // picture. They are merely echoed, with `auto` for an unset quality.
  r.quality = std::nullopt;
  auto again = run(r);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->image_data_url, image->image_data_url);
  EXPECT_EQ(again->size, "1024x1024");
  EXPECT_EQ(again->quality, "auto");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ImageGenerationRequest, HeadersInOrder) {
  std::vector<std::string> const none;
  // Builds the request without sending it. The order is pinned, so index 4, counted from zero, is
  // the mode header.
  auto request = build_generation_request({kSeedreamModel, "https://img.example/v1", "sk", "t", "c", "p", "auto", none});
  ASSERT_TRUE(request);
  std::vector<std::string> names;
  for (auto const& [name, value] : request->headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "Idempotency-Key", "Content-Type", "X-Orvendale-Version",
                                             "X-Orvendale-Mode", "X-Orvendale-Engine-Version", "X-Orvendale-Context-Guard"}));
  EXPECT_EQ(request->headers[4].second, "image");
}

TEST_F(ImageGenerationCommand, UnusableFileUnderTheNameIsReplaced) {
  // An empty file, another format, and a PNG signature one byte short: none may be taken for a
  // finished image, so each round sends a request, three in all.
  for (std::string const content : {std::string(), std::string("GIF89a not a png"), std::string("\x89PNG\r\n\x1A", 7)}) {
    fs::path const path = image_path("thread-1", "call-1");
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(write_file_atomic(path, content));
    server.on("POST", kRoute).reply(200, png_reply());
    auto image = run(request());
    ASSERT_TRUE(image) << image.error();
    EXPECT_NE(*read_file_text(path), content);
    fs::remove(path);
  }
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(ImageGenerationCommand, JoinedCallSharesTheOneRequest) {
  // The delay keeps the first call in its exchange while the two others start.
  server.on("POST", kRoute).reply(503, R"({"error":{"message":"忙"}})").delay_head(400ms);
  auto owner = start(request());
  // By now the first call owns the flight, so the same thread and call id join it, while a
  // different call id on that thread is refused at once.
  ASSERT_TRUE(server.wait_for_requests(1));
  auto joined = start(request());
  EXPECT_EQ(run(request("call-2")).error(), "当前任务已有图片正在生成，请稍候");
  EXPECT_EQ(owner.get().error(), "图片生成渠道暂时不可用：忙");
  // The joined call receives the owner's failure instead of trying again, which the single request
  // confirms.
  EXPECT_EQ(joined.get().error(), "图片生成渠道暂时不可用：忙");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ImageGenerationCommand, ThreadsTakeTurns) {
  // Held for 500 ms, so the look at 250 ms falls while the first thread still has the turn.
  server.on("POST", kRoute).reply(200, png_reply("a")).delay_head(500ms);
  server.on("POST", kRoute).reply(200, png_reply("b"));
  auto first = start(request("c", "thread-a"));
  ASSERT_TRUE(server.wait_for_requests(1));
  auto second = start(request("c", "thread-b"));
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(server.requests().size(), 1u);  // the second waits for the turn
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ImageGenerationCommand, StopWhileWaitingAndDuringTheExchange) {
  // The first thread holds the turn; the second is stopped while it waits and never sends.
  server.on("POST", kRoute).reply(200, png_reply()).delay_head(10s);
  auto first = start(request("c", "thread-a"));
  ASSERT_TRUE(server.wait_for_requests(1));
  auto waiting = start(request("c", "thread-b"));
  while (state.permits.waiting_count() == 0) std::this_thread::sleep_for(1ms);
  // The loop above makes sure the call is already queued, so this stops a waiting call and not one
  // that has yet to begin. Flights are stopped by thread id.
  ASSERT_TRUE(cancel_image_flight(state, "thread-b"));
  EXPECT_EQ(waiting.get().error(), "图片生成已停止");

  // Stopping the one in its exchange ends it at once and leaves no file.
  auto const stopped_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(cancel_image_flight(state, "thread-a"));
  EXPECT_EQ(first.get().error(), "图片生成已停止");
  // Two seconds leaves room for a slow machine and is still far below the 10 s delay.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 2s);
  EXPECT_FALSE(fs::exists(image_path("thread-a", "c")));
  // The stopped waiter must not send even after the turn becomes free.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ImageGenerationCommand, MissingModelKeyIsPassedOn) {
  // This app has no managed credentials, but the call uses the fixture's `state`.
  HeadlessApp bare(HeadlessApp::Paths{.app_data_dir = dir.path(), .app_log_dir = dir.path(), .resource_dir = dir.path()});
  auto result = run_image_generation(bare, state, request());
  ASSERT_FALSE(result);
  EXPECT_TRUE(server.requests().empty());
  // The gate is free again.
  server.on("POST", kRoute).reply(200, png_reply());
  // The same thread and call id run again on that state, so a turn or flight left behind by the
  // failure would block or refuse this call.
  EXPECT_TRUE(run(request()));
}

}  // namespace
}  // namespace orv
