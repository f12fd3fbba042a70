/*
 * Drives design_image_generate against a scripted HTTP server and checks the exact request body,
 * the refusals made before sending and the error text for failed replies. The fixture points the
 * settings at that server and takes ARK_API_KEY out of the process environment, so the key comes
 * from the settings. A test scripts the reply first, then calls generate, then may read
 * server.requests(), which accumulates over the whole test.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "images/seedream.h"
#include "media/design_image.h"
#include "support/base64.h"
#include "tests/support/scripted_http_server.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

constexpr char kRoute[] = "/api/v3/images/generations";
constexpr char kEndpoint[] = "ep-20260101000000-img01";

// The size counts the decoded bytes, the 8-byte PNG signature included, not the longer base64
// text: 12 gives the signature and four filler bytes. Sizes under 8 would cut the signature short.
std::string png_url_of_size(std::size_t bytes) {
  std::string content("\x89PNG\r\n\x1A\n", 8);
  content.resize(bytes, 'x');
  return "data:image/png;base64," + base64_encode(content);
}

class DesignImage : public ::testing::Test {
 protected:
  DesignImage() {
    settings.base_url = server.url("/api/v3");
    settings.image_endpoints = {kEndpoint, "ep-20260101000000-img02"};
    settings.credentials = "ARK_API_KEY=ark-key\n";
    settings.image_time_limit = 5s;
    // The value is copied before unsetenv, because the pointer from getenv may not outlive the
    // change. The destructor puts it back; a variable that was unset stays unset.
    if (char const* value = std::getenv("ARK_API_KEY")) saved = value;
    unsetenv("ARK_API_KEY");
  }
  ~DesignImage() override {
    if (saved) setenv("ARK_API_KEY", saved->c_str(), 1);
  }

  // Settings are read at the call, so a test can change credentials or the time limit between two
  // calls.
  Result<DesignImageResult> generate(std::string prompt = "海边的灯塔", std::optional<std::vector<std::string>> refs = std::nullopt,
                                     std::string model = "seedream-5-0-pro") {
    return design_image_generate(settings, DesignImageRequest{std::move(model), std::move(prompt), std::move(refs)});
  }
  void reply_url(std::string url = "https://cdn.example/a.png") {
    server.on("POST", kRoute).reply_json(200, Json{{"data", Json::array({Json{{"url", url}}})}});
  }

  testing::ScriptedHttpServer server;
  ArkSettings settings;
  std::optional<std::string> saved;
};

TEST_F(DesignImage, RequestBodyBytes) {
  reply_url();
  auto result = generate("  海边的灯塔 \n");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(to_compact_json(to_json(*result)), R"({"imageUrl":"https://cdn.example/a.png"})");
  reply_url();
  // One reference goes out as a plain string under "image", two as an array in the given order,
  // and with none the key is absent. The model name picks the endpoint by position: the third
  // call's model maps to the second entry of image_endpoints.
  std::string const data = png_url_of_size(12);
  ASSERT_TRUE(generate("p", std::vector<std::string>{data}));
  reply_url();
  ASSERT_TRUE(generate("p", std::vector<std::string>{"https://x.example/r.png", data}, "seedream-5-0-260128"));

  auto const requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer ark-key");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body,
            R"({"model":"ep-20260101000000-img01","prompt":"海边的灯塔","response_format":"url",)"
            R"("sequential_image_generation":"disabled","stream":false,"watermark":false})");
  EXPECT_EQ(requests[1].json()->at("image"), data);
  EXPECT_EQ(requests[2].json()->at("image"), Json::array({"https://x.example/r.png", data}));
  EXPECT_EQ(requests[2].json()->at("model"), "ep-20260101000000-img02");
}

TEST_F(DesignImage, RefusedBeforeAnyRequest) {
  std::string const exact(12'000, 'a');
  struct Case {
    std::string prompt;
    std::optional<std::vector<std::string>> refs;
    std::string model;
    std::string text;
  };
  // Model names must match exactly, so a leading space is refused, while a prompt made of spaces
  // and U+3000 counts as empty. The last case sends two pictures that each fit: half the limit
  // plus half and one byte is one byte over, so it is the sum that is refused.
  for (auto const& [prompt, refs, model, text] : std::vector<Case>{
           {" \u3000 ", std::nullopt, "seedream-5-0-pro", "画面描述不能为空"},
           {exact + "b", std::nullopt, "seedream-5-0-pro", "画面描述不能超过 12000 个字符"},
           {"p", std::nullopt, "doubao-seedream-5-0-260128", "不支持的模型：doubao-seedream-5-0-260128"},
           {"p", std::nullopt, " seedream-5-0-pro", "不支持的模型： seedream-5-0-pro"},
           {"p", std::vector<std::string>(10, "https://x.example/a.png"), "seedream-5-0-pro", "参考图最多 9 张"},
           {"p", std::vector<std::string>{"http://x.example/a.png"}, "seedream-5-0-pro", "图片数据无效"},
           {"p", std::vector<std::string>{png_url_of_size(kMaxReferenceTotalBytes / 2), png_url_of_size(kMaxReferenceTotalBytes / 2 + 1)},
            "seedream-5-0-pro", "参考图片总大小不能超过 20 MB"},
       }) {
    EXPECT_EQ(generate(prompt, refs, model).error(), text);
  }
  settings.credentials = "";
  EXPECT_EQ(generate().error(), "未配置对象存储凭证");
  EXPECT_TRUE(server.requests().empty());

  // The limits themselves pass: 12,000 characters, 20 MiB of data URLs beside unchecked addresses.
  settings.credentials = "ARK_API_KEY=k";
  reply_url();
  EXPECT_TRUE(generate(exact));
  reply_url();
  // The data URL alone uses up the whole allowance, so this passes because the https address adds
  // nothing to the total.
  EXPECT_TRUE(generate("p", std::vector<std::string>{png_url_of_size(kMaxReferenceTotalBytes), "https://x.example/a.png"}));
}

TEST_F(DesignImage, Replies) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  // The 400 case shows the service's message being reworded: the request id suffix is dropped and
  // the opening words are replaced. Its raw string needs the x delimiter because the text itself
  // contains a parenthesis followed by a quote.
  for (auto const& [status, body, text] : std::vector<Case>{
           {401, R"({"error":{"message":"bad key"}})", "图片模型凭证无效，请重新登录"},
           {429, "", "画面生成额度不足或请求过于频繁，请稍后重试"},
           {502, "<html>", "画面生成渠道暂时不可用（HTTP 502 Bad Gateway）"},
           {400, R"x({"error":{"message":"图片生成参数错误 (request id: 9)"}})x", "画面生成参数错误"},
           {200, "not json", "图片生成服务未返回图片地址"},
           {200, R"({"data":[{"url":""}]})", "图片生成服务未返回图片地址"},
           {200, R"({"data":[{"url":7}]})", "图片生成服务未返回图片地址"},
       }) {
    server.on("POST", kRoute).reply(status, body);
    EXPECT_EQ(generate().error(), text) << status << body;
  }
  // A reply over 4 MiB is unreadable, however valid its start.
  std::string big = R"({"data":[{"url":"https://cdn.example/a.png"}]})";
  // Trailing spaces are legal JSON whitespace, so the body would still parse and its size is the
  // sole reason for the error.
  big.resize(5 * 1024 * 1024, ' ');
  server.on("POST", kRoute).reply(200, big);
  EXPECT_EQ(generate().error(), "图片生成服务未返回图片地址");

  // The 2 s delay is well past the 300 ms limit, so the timeout fires first. A timeout has its own
  // text, apart from that of a dropped connection.
  server.on("POST", kRoute).reply(200, "{}").delay_head(2s);
  settings.image_time_limit = 300ms;
  EXPECT_EQ(generate().error(), "图片生成超时，请稍后重试");
  server.on("POST", kRoute).drop();
  EXPECT_EQ(generate().error(), "无法连接图片生成服务");
}

}  // namespace
}  // namespace orv
