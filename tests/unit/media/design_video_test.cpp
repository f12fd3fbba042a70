/*
 * Exercises creating, querying and cancelling video tasks against a scripted HTTP server. Creation
 * is checked for its validation order, its exact JSON body and its reading of replies; queries and
 * cancels are checked for how a task id becomes part of the address. Cancelling takes two
 * requests, a DELETE and then a GET that reads the status back, so its tests script both. The
 * fixture keeps ARK_API_KEY out of the environment, and tests change the shared settings between
 * calls to reach the credential, timeout and connection errors.
 */
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/design_video.h"
#include "tests/support/scripted_http_server.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

constexpr char kTasks[] = "/api/v3/contents/generations/tasks";
// The two models differ in the durations they accept: this one takes 4 to 30 seconds, the next one
// 4 to 15.
constexpr char kLong[] = "doubao-seedance-2-5-260628";
constexpr char kShort[] = "doubao-seedance-2-0-260128";

// Counts characters, not bytes: each takes three bytes in UTF-8, so 2000 of them are 6000 bytes.
// This shows that the prompt limit is measured in characters.
std::string chinese(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "海";
  return text;
}

class DesignVideo : public ::testing::Test {
 protected:
  DesignVideo() {
    settings.base_url = server.url("/api/v3");
    // The order matters, as a model finds its endpoint by position: kLong uses the first entry and
    // kShort the second.
    settings.video_endpoints = {"ep-20260101000000-vid25", "ep-20260101000000-vid20", "ep-20260101000000-vidfs",
                                "ep-20260101000000-vidmi"};
    settings.credentials = "ARK_API_KEY=ark-key\n";
    settings.client_time_limit = 5s;
    // Saved before unsetenv and restored by the destructor, so later tests in the same process see
    // the environment they started with.
    if (char const* value = std::getenv("ARK_API_KEY")) saved = value;
    unsetenv("ARK_API_KEY");
  }
  ~DesignVideo() override {
    if (saved) setenv("ARK_API_KEY", saved->c_str(), 1);
  }

  Result<DesignVideoTask> create(DesignVideoRequest request) { return design_video_create(settings, request); }
  // The defaults form a valid request, so a case that changes one argument is refused for that
  // argument alone.
  static DesignVideoRequest request(std::string prompt = "海边的灯塔", std::int64_t duration = 5,
                                    std::optional<std::vector<std::string>> refs = std::nullopt, std::string model = kShort,
                                    std::string ratio = "16:9") {
    return DesignVideoRequest{std::move(model), std::move(prompt), std::move(ratio), "720p", duration, std::move(refs)};
  }
  void reply_created() { server.on("POST", kTasks).reply(200, R"({"id":"cgt-1"})"); }

  testing::ScriptedHttpServer server;
  ArkSettings settings;
  std::optional<std::string> saved;
};

TEST_F(DesignVideo, CreateRefusedBeforeAnyRequest) {
  std::vector<std::string> const nine(9, "https://x.example/a.png");
  // Ten addresses are one over the limit of nine. The list below adds a plain http address as an
  // eleventh, and its case also has an empty prompt and a duration of 99, so the text it gets
  // shows which check runs first.
  std::vector<std::string> ten(10, "https://x.example/a.png");
  std::vector<std::string> eleven_one_plain = ten;
  eleven_one_plain.push_back("http://x.example/b.png");
  struct Case {
    DesignVideoRequest request;
    std::string text;
  };
  // Scheme, ratio and model are compared exactly: capital letters or a stray space are refused,
  // not normalized. The duration range depends on the model, so 30 fails here for kShort but
  // passes below for kLong. INT64_MIN makes sure an extreme value still gets the ordinary range
  // error.
  for (auto const& [req, text] : std::vector<Case>{
           {request("p", 5, std::vector<std::string>{"HTTPS://x.example/a.png"}), "视频参考图必须是公网 HTTPS 地址"},
           {request("p", 5, std::vector<std::string>{" https://x.example/a.png"}), "视频参考图必须是公网 HTTPS 地址"},
           {request("p", 5, std::vector<std::string>{"https:/"}), "视频参考图必须是公网 HTTPS 地址"},
           // The HTTPS check comes before every other one, the count and the prompt included.
           {request("", 99, eleven_one_plain), "视频参考图必须是公网 HTTPS 地址"},
           {request("p", 5, ten), "参考图最多 9 张"},
           {request(" \u3000\n "), "视频描述不能为空"},
           {request(chinese(2001)), "视频描述不能超过 2000 个字符"},
           {request("p", 5, std::nullopt, kShort, "2:1"), "不支持的视频比例：2:1"},
           {request("p", 5, std::nullopt, kShort, " 16:9"), "不支持的视频比例： 16:9"},
           {request("p", 30), "该模型视频时长必须在 4–15 秒之间"},
           {request("p", 16), "该模型视频时长必须在 4–15 秒之间"},
           {request("p", 31, std::nullopt, kLong), "Seedance 2.5 视频时长必须在 4–30 秒之间"},
           {request("p", 3, std::nullopt, kLong), "Seedance 2.5 视频时长必须在 4–30 秒之间"},
           {request("p", 3), "该模型视频时长必须在 4–15 秒之间"},
           {request("p", 0), "该模型视频时长必须在 4–15 秒之间"},
           {request("p", -1), "该模型视频时长必须在 4–15 秒之间"},
           {request("p", INT64_MIN, std::nullopt, kLong), "Seedance 2.5 视频时长必须在 4–30 秒之间"},
           {request("p", 5, std::nullopt, "Doubao-seedance-2-0-260128"), "不支持的模型：Doubao-seedance-2-0-260128"},
           {request("p", 5, std::nullopt, "doubao-seedance-2-0-260128 "), "不支持的模型：doubao-seedance-2-0-260128 "},
       }) {
    EXPECT_EQ(create(req).error(), text) << req.prompt.substr(0, 20) << " " << req.duration << " " << req.model;
  }
  // The default request is otherwise valid, so the missing key is what stops it. The check after
  // it confirms that none of the refusals above reached the server.
  settings.credentials = "";
  EXPECT_EQ(create(request()).error(), "未配置对象存储凭证");
  EXPECT_TRUE(server.requests().empty());

  // The limits themselves pass.
  settings.credentials = "ARK_API_KEY=k";
  for (auto const& req : {request(chinese(2000)), request("p", 30, std::nullopt, kLong), request("p", 4),
                          request("p", 15), request("p", 5, nine)}) {
    reply_created();
    EXPECT_TRUE(create(req)) << req.duration;
  }
}

TEST_F(DesignVideo, CreateBodyAsReceived) {
  reply_created();
  // The prompt is trimmed and comes first in content, followed by the references in the given
  // order.
  ASSERT_TRUE(create(request("  海边的灯塔 \n", 30, std::vector<std::string>{"https://a.example/1.png", "https://b.example/2.png"},
                             kLong, "21:9")));
  reply_created();
  ASSERT_TRUE(create(request("p", 5, std::nullopt)));
  reply_created();
  // An empty list must give the same body as no list at all; the loop at the end compares both
  // with one expected text.
  ASSERT_TRUE(create(request("p", 5, std::vector<std::string>{})));

  auto const requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer ark-key");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body,
            R"({"content":[{"text":"海边的灯塔","type":"text"},)"
            R"({"image_url":{"url":"https://a.example/1.png"},"role":"reference_image","type":"image_url"},)"
            R"({"image_url":{"url":"https://b.example/2.png"},"role":"reference_image","type":"image_url"}],)"
            R"("duration":30,"generate_audio":true,"model":"ep-20260101000000-vid25","ratio":"21:9",)"
            R"("resolution":"720p","watermark":false})");
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(requests[i].body,
              R"({"content":[{"text":"p","type":"text"}],"duration":5,"generate_audio":true,)"
              R"("model":"ep-20260101000000-vid20","ratio":"16:9","resolution":"720p","watermark":false})");
  }
}

TEST_F(DesignVideo, Replies) {
  std::string big = R"({"id":"cgt-big","status":"running"})";
  // Padding with spaces keeps the JSON valid, so the size alone makes this reply unreadable.
  big.resize(2 * 1024 * 1024, ' ');
  struct Case {
    int status;
    std::string body;
    std::string answer;  // the reply as JSON, or the error text
  };
  // A missing or non-string status becomes queued and a non-string video address becomes null, but
  // the id must be a string: an empty one is accepted, the number 5 is not. Any error message that
  // is not a string falls back to the general text.
  for (auto const& [status, body, answer] : std::vector<Case>{
           {200, R"({"id":"cgt-1"})", R"({"taskId":"cgt-1","status":"queued","videoUrl":null})"},
           {200, R"({"id":"","status":7,"content":{"video_url":9}})", R"({"taskId":"","status":"queued","videoUrl":null})"},
           {201, R"({"id":"cgt-2","status":"succeeded","content":{"video_url":"https://v.example/a.mp4"}})",
            R"({"taskId":"cgt-2","status":"succeeded","videoUrl":"https://v.example/a.mp4"})"},
           {400, R"({"error":{"message":"参数错误"}})", "参数错误（HTTP 400 Bad Request）"},
           {400, "<html>", "生成服务返回错误（HTTP 400 Bad Request）"},
           {599, R"({"error":{"message":7}})", "生成服务返回错误（HTTP 599 <unknown status code>）"},
           {200, "not json", "生成服务未返回任务标识"},
           {200, R"({"id":5})", "生成服务未返回任务标识"},
           // Over the cap the body is unreadable, however valid its start.
           {200, big, "生成服务未返回任务标识"},
       }) {
    server.on("POST", kTasks).reply(status, body);
    auto result = create(request());
    EXPECT_EQ(result ? to_compact_json(to_json(*result)) : result.error(), answer) << status << " " << body.substr(0, 40);
  }

  // Timeout, dropped connection and malformed base address all give the same text, so a caller
  // cannot tell them apart by the message.
  server.on("POST", kTasks).reply(200, R"({"id":"x"})").delay_head(2s);
  settings.client_time_limit = 300ms;
  EXPECT_EQ(create(request()).error(), "无法连接视频生成服务");
  server.on("POST", kTasks).drop();
  EXPECT_EQ(create(request()).error(), "无法连接视频生成服务");
  settings.base_url = "not a url";
  EXPECT_EQ(create(request()).error(), "无法连接视频生成服务");
}

TEST_F(DesignVideo, QueryAddressAndTaskIds) {
  server.on("GET", std::string(kTasks) + "/cgt-20260101_a-B").reply(200, R"({"id":"cgt-20260101_a-B","status":"running"})");
  // The reply is scripted for the bare id, so the surrounding whitespace has to be trimmed before
  // the address is built.
  auto result = design_video_query(settings, " \t cgt-20260101_a-B \n");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "running");
  server.on("GET", std::string(kTasks) + "/gone").reply(404, R"({"error":{"message":"not found"}})");
  EXPECT_EQ(design_video_query(settings, "gone").error(), "not found（HTTP 404 Not Found）");

  // The id becomes a path segment, so characters that could alter the address, such as slash, dot,
  // percent and question mark, are refused, as are inner spaces and non-ASCII letters. Letters,
  // digits, hyphen and underscore pass in the query above.
  for (std::string id : {"", "   ", "a/b", "../x", "a b", "a%2F", "a?b", "任务", "a.b"}) {
    EXPECT_EQ(design_video_query(settings, id).error(), "任务标识无效") << id;
    EXPECT_EQ(design_video_cancel(settings, id).error(), "任务标识无效") << id;
  }
  auto const requests = server.requests();
  // Two requests come from the two valid queries; the nine bad ids, tried with both query and
  // cancel, sent nothing.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/v3/contents/generations/tasks/cgt-20260101_a-B");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer ark-key");
  EXPECT_TRUE(requests[0].body.empty());
}

TEST_F(DesignVideo, Cancel) {
  std::string const task = std::string(kTasks) + "/cgt-1";
  struct Case {
    int status;
    std::string body;
    bool confirmed;
  };
  // The body read back decides, not its HTTP status: a 500 whose status is cancelled confirms,
  // while a 404 without one gives false and not an error. The comparison is case-sensitive, so
  // Cancelled does not count.
  for (auto const& [status, body, confirmed] : std::vector<Case>{
           {200, R"({"id":"cgt-1","status":"cancelled"})", true},
           {200, R"({"id":"cgt-1","status":"running"})", false},
           {200, R"({"id":"cgt-1","status":"Cancelled"})", false},
           {200, R"({"id":"cgt-1"})", false},
           {500, R"({"status":"cancelled"})", true},
           {404, R"({"error":{"message":"gone"}})", false},
           {200, "cancelled", false},
       }) {
    // For the DELETE a success status is enough; its body is not parsed.
    server.on("DELETE", task).reply(200, "ignored, not JSON");
    server.on("GET", task).reply(status, body);
    auto result = design_video_cancel(settings, "cgt-1");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, confirmed) << status << " " << body;
  }
  auto requests = server.requests();
  // Seven cases with one DELETE and one GET each make 14, in that order.
  ASSERT_EQ(requests.size(), 14u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer ark-key");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer ark-key");

  // A refused DELETE is an error, unlike an unconfirmed cancel, which gives false. Its text puts a
  // prefix before the service's message, or before the general text when the body is not JSON.
  server.on("DELETE", task).reply(404, R"({"error":{"message":"任务不存在"}})");
  EXPECT_EQ(design_video_cancel(settings, "cgt-1").error(), "取消视频任务失败：任务不存在（HTTP 404 Not Found）");
  server.on("DELETE", task).reply(409, "busy");
  EXPECT_EQ(design_video_cancel(settings, "cgt-1").error(), "取消视频任务失败：生成服务返回错误（HTTP 409 Conflict）");
  EXPECT_EQ(server.requests().size(), 16u);  // a refused DELETE is not read back

  server.on("DELETE", task).drop();
  EXPECT_EQ(design_video_cancel(settings, "cgt-1").error(), "无法连接视频生成服务");
  // Here the DELETE has succeeded and the read-back is lost, so the task may well be cancelled.
  // The text therefore says the state could not be confirmed, and differs from that of a dropped
  // DELETE.
  server.on("DELETE", task).reply(200);
  server.on("GET", task).drop();
  EXPECT_EQ(design_video_cancel(settings, "cgt-1").error(), "无法确认任务取消状态");
}

}  // namespace
}  // namespace orv
