/*
 * Checks the image client from the outgoing request to the picture, or the text that stands for a
 * failure. The first tests call the request builders, the reply parser and the error mapping
 * directly with tables of inputs and compare whole bodies and exact texts. The fixture at the end
 * sends the same kind of request through an HttpClient to a scripted server, so size caps, time
 * limits, dropped connections and cancelling are met during an exchange. Dev pictures supply PNG
 * and JPEG bytes, which small helpers wrap in data URLs and JSON replies.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "images/picture_codec.h"
#include "images/seedream.h"
#include "support/base64.h"
#include "tests/support/scripted_http_server.h"
#include "tools/dev-services/dev_pictures.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// The span borrows the string's storage, so the string must outlive it.
std::span<std::uint8_t const> as_bytes(std::string const& text) {
  return {reinterpret_cast<std::uint8_t const*>(text.data()), text.size()};
}

std::string png_of(dev_services::DevPicture const& picture) { return dev_services::encode_dev_png(picture); }

std::string data_url(std::string_view media, std::string const& bytes) {
  return "data:image/" + std::string(media) + ";base64," + base64_encode(bytes);
}

// A PNG data URL whose decoded size is exactly `bytes` (a valid signature, the rest filler).
std::string png_url_of_size(std::size_t bytes) {
  // Each hex escape ends at the first character that is no hex digit, so this is the eight-byte
  // PNG signature. The resize pads it, and would cut into it for a size below 8.
  std::string content("\x89PNG\r\n\x1A\n", 8);
  content.resize(bytes, 'x');
  return data_url("png", content);
}

// Gives the one-picture shape {"data":[{"b64_json":"..."}]} that parse_seedream_response reads.
Json reply_with(std::string const& b64) { return Json{{"data", Json::array({Json{{"b64_json", b64}}})}}; }

TEST(SeedreamRequest, BaseUrlNormalisation) {
  struct Case {
    std::string_view base;
    std::string_view url;
  };
  // Trailing slashes go first, however many there are. A bare host then gets /v1, while a base
  // that already has a path keeps it as it is: "/api//" becomes "/api/images/generations". Text
  // that does not parse as a URL is not refused here; it gets the path without /v1.
  for (auto const& [base, url] : std::vector<Case>{
           {"https://img.example", "https://img.example/v1/images/generations"},
           {"https://img.example///", "https://img.example/v1/images/generations"},
           {"https://img.example/v1", "https://img.example/v1/images/generations"},
           {"https://img.example/v1/", "https://img.example/v1/images/generations"},
           {"https://img.example/api//", "https://img.example/api/images/generations"},
           {"not a url//", "not a url/images/generations"},
       }) {
    std::vector<std::string> const none;
    auto request = build_image_request({kSeedreamModel, base, "key", "t", "c", "p", "auto", none});
    ASSERT_TRUE(request) << base;
    EXPECT_EQ(request->url, url) << base;
  }
}

TEST(SeedreamRequest, HeadAndBodyBytes) {
  std::vector<std::string> const refs{png_url_of_size(16), png_url_of_size(20)};
  auto request = build_image_request({kSeedreamModel, "https://img.example", "sk-1", "thread 1", "call:2", "画一只猫", "1536x1024", refs});
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "POST");
  // The idempotency key joins thread, call and model with colons and takes the ids unescaped, so
  // the blank in "thread 1" and the colon in "call:2" stay as they are.
  HttpHeaders const expected{{"Authorization", "Bearer sk-1"},
                             {"Idempotency-Key", "orvendale-image:thread 1:call:2:doubao-seedream-5-0-260128"},
                             {"Content-Type", "application/json"}};
  EXPECT_EQ(request->headers, expected);
  auto const& raw = std::get<HttpRawBody>(request->body);
  EXPECT_EQ(raw.bytes, R"({"image":[")" + refs[0] + R"(",")" + refs[1] +
                           R"("],"model":"doubao-seedream-5-0-260128","prompt":"画一只猫","response_format":"b64_json",)"
                           R"("sequential_image_generation":"disabled","size":"2496x1664","stream":false,"watermark":false})");

  std::vector<std::string> const none;
  // Without references the "image" member is left out altogether, not sent as an empty array, and
  // "auto" becomes "2K".
  auto plain = build_image_request({kSeedreamModel, "https://img.example", "k", "t", "c", "p", "auto", none});
  EXPECT_EQ(std::get<HttpRawBody>(plain->body).bytes,
            R"({"model":"doubao-seedream-5-0-260128","prompt":"p","response_format":"b64_json",)"
            R"("sequential_image_generation":"disabled","size":"2K","stream":false,"watermark":false})");
}

TEST(SeedreamRequest, RefusedInputs) {
  std::vector<std::string> const none;
  EXPECT_EQ(build_image_request({"doubao-seedream-5-0", "https://x", "k", "t", "c", "p", "auto", none}).error(), "仅支持豆包生图");
  // Sizes are matched by their exact text: a capital X or a leading blank is enough for a refusal.
  EXPECT_EQ(build_seedream_body("p", "1024X1024", none).error(), "不支持的图片尺寸");
  EXPECT_EQ(build_seedream_body("p", " auto", none).error(), "不支持的图片尺寸");
  // Ten broken references are refused by their count, before any is decoded.
  EXPECT_EQ(build_seedream_body("p", "auto", std::vector<std::string>(10, "broken")).error(), "参考图片数量超限");
  // The filler-only PNGs accepted in these tests show that references are not decoded as pictures;
  // here the GIF is refused for its format.
  EXPECT_EQ(build_seedream_body("p", "auto", {png_url_of_size(8), "data:image/gif;base64,R0lG"}).error(), "不支持的图片格式");
}

TEST(SeedreamRequest, ReferenceTotalLimit) {
  // The two halves add up to the limit exactly, even if it is odd, so the limit itself is still
  // allowed. In the refused list the first two sum to one byte more when the limit is even.
  std::size_t const limit = kMaxReferenceTotalBytes;
  EXPECT_TRUE(build_seedream_body("p", "auto", {png_url_of_size(limit / 2), png_url_of_size(limit - limit / 2)}));
  // The second crosses the limit: the broken third is never decoded (its own text would win otherwise).
  EXPECT_EQ(build_seedream_body("p", "auto", {png_url_of_size(limit / 2), png_url_of_size(limit / 2 + 1), "broken"}).error(),
            "参考图片总大小不能超过 20 MB");
}

TEST(SeedreamReply, PicturesComeBackAsPng) {
  auto const picture = dev_services::draw_dev_picture("猫");
  std::string const png = png_of(picture);
  std::string const jpeg = dev_services::encode_dev_jpeg(picture);

  // A JPEG comes back as a PNG with the pixels the JPEG decodes to.
  auto from_jpeg = parse_seedream_response(reply_with(base64_encode(jpeg)));
  ASSERT_TRUE(from_jpeg) << from_jpeg.error();
  EXPECT_EQ(detect_picture_format(from_jpeg->png), PictureFormat::Png);
  EXPECT_EQ(from_jpeg->base64, base64_encode(from_jpeg->png));
  // JPEG is lossy, so the stored PNG is compared with a separate decode of the same JPEG and not
  // with picture.rgb. The PNG step loses nothing, which is why the pixels can be compared for
  // equality.
  auto const source = decode_jpeg_limited(as_bytes(jpeg), {});
  auto const stored = decode_png_limited(from_jpeg->png, {});
  ASSERT_TRUE(source && stored);
  EXPECT_EQ(stored->width, picture.width);
  EXPECT_EQ(stored->channels, 3);
  EXPECT_EQ(stored->pixels, source->pixels);

  // Prefixes and blanks around the text; a PNG keeps its pixels.
  for (std::string const& text : {"  " + base64_encode(png) + "\n", "data:image/png;base64," + base64_encode(png),
                                  "data:image/jpeg;base64," + base64_encode(png)}) {
    // The last text claims jpeg but holds a PNG. The bytes decide the format, so it is read like
    // the others.
    auto image = parse_seedream_response(reply_with(text));
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(decode_png_limited(image->png, {})->pixels, picture.rgb);
  }
}

TEST(SeedreamReply, RefusedPictures) {
  auto const png = png_of(dev_services::draw_dev_picture("x"));
  // One row of 9000 pixels at three bytes each is just 27,000 bytes, so it is the width and not
  // the amount of data that gets this picture refused.
  dev_services::DevPicture wide{9000, 1, std::vector<std::uint8_t>(9000 * 3, 7)};
  struct Case {
    Json reply;
    std::string_view text;
  };
  // The rows follow the reply inwards: no data, bad text, bad size, unknown content, a known but
  // unwanted format, a picture that fails to decode. A blank inside the base64 is refused although
  // blanks around it are trimmed. The run of 41,943,044 letters is valid base64 for 31,457,283
  // bytes, three more than 30 MiB. The RIFF literal needs its length of 16 because it contains NUL
  // bytes.
  for (auto const& [reply, text] : std::vector<Case>{
           {Json(nullptr), "豆包图片渠道没有返回图片数据"},
           {Json{{"data", Json::array()}}, "豆包图片渠道没有返回图片数据"},
           {reply_with("data:image/webp;base64," + base64_encode(png)), "图片数据无法解码"},
           {reply_with(base64_encode(png).insert(8, " ")), "图片数据无法解码"},
           {reply_with(""), "图片数据大小异常"},
           {reply_with(std::string(41'943'044, 'A')), "图片数据大小异常"},
           {reply_with(base64_encode(std::string("hello world"))), "图片文件内容无效"},
           {reply_with(base64_encode(std::string("GIF89a......"))), "豆包图片格式无效"},
           {reply_with(base64_encode(std::string("RIFF\0\0\0\0WEBPVP8 ", 16))), "豆包图片格式无效"},
           {reply_with(base64_encode(png.substr(0, png.size() - 20))), "豆包返回的图片损坏或尺寸过大"},
           {reply_with(base64_encode(png_of(wide))), "豆包返回的图片损坏或尺寸过大"},
       }) {
    auto image = parse_seedream_response(reply);
    ASSERT_FALSE(image) << text;
    EXPECT_EQ(image.error(), text);
  }
}

TEST(SeedreamReply, ErrorTable) {
  auto with_message = [](std::string message) { return Json{{"error", {{"message", std::move(message)}}}}; };
  // The message limit is 600 characters. Exactly 600 pass unchanged; with a two-byte "é" as number
  // 601 the text is cut before that letter, so no half character remains, and an ellipsis is
  // added.
  std::string const long600(600, 'a');
  struct Case {
    int status;
    Json reply;
    std::string text;
  };
  // 401, 403 and 429 have fixed texts whatever the message says. Otherwise the message is used
  // without its outer blanks and request id, alone for 400 and behind a prefix for 503. When
  // nothing is left of it, as with 418, or "error" is not an object, as with 599, the status line
  // takes its place. CR and LF each turn into one blank, hence the two blanks in "line one  line
  // two".
  for (auto const& [status, reply, text] : std::vector<Case>{
           {401, with_message("bad key"), "图片模型凭证无效，请重新登录"},
           {403, with_message("forbidden"), "图片模型凭证无效，请重新登录"},
           {429, Json(nullptr), "图片生成额度不足或请求过于频繁，请稍后重试"},
           {400, with_message("  提示词违规 (request id: 2026abc)"), "提示词违规"},
           {503, with_message("提示词违规 (request id: 2026abc)"), "图片生成渠道暂时不可用：提示词违规"},
           {502, Json(nullptr), "图片生成渠道暂时不可用（HTTP 502 Bad Gateway）"},
           {418, with_message("(request id: 1)"), "图片生成失败（HTTP 418 I'm a teapot）"},
           {599, Json{{"error", "text"}}, "图片生成渠道暂时不可用（HTTP 599 <unknown status code>）"},
           {400, with_message("line one\r\nline two"), "line one  line two"},
           {400, with_message(long600), long600},
           {400, with_message(long600 + "é"), long600 + "…"},
       }) {
    EXPECT_EQ(map_image_api_error(static_cast<std::uint16_t>(status), reply), text) << status;
  }
}

// The exchange against a scripted gateway.
class SeedreamExchange : public ::testing::Test {
 protected:
  // A limit no loaded machine reaches by accident (a 42 MiB reply is read and parsed in a debug build); the
  // tests of the limit pass their own.
  ImageExchangeOutcome exchange(std::chrono::milliseconds limit = 60s) {
    // Both limits get the same value, so a test's limit holds whether the head or the rest of the
    // answer is late.
    HttpClientOptions options;
    options.time_limit = limit;
    options.answer_time_limit = limit;
    auto client = HttpClient::build(options);
    std::vector<std::string> const none;
    auto request = build_image_request({kSeedreamModel, server.url("/v1"), "k", "t", "c", "p", "auto", none});
    return send_image_request(*client, std::move(*request), cancel);
  }
  // Folds the three outcomes into one string, so a failed comparison prints what really happened.
  // Failure texts come through unchanged; the two markers in angle brackets stand for the other
  // outcomes.
  static std::string text_of(ImageExchangeOutcome const& outcome) {
    if (auto const* text = std::get_if<std::string>(&outcome)) return *text;
    return std::holds_alternative<ImageExchangeCancelled>(outcome) ? "<cancelled>" : "<image>";
  }
  std::string png_reply() const {
    return to_compact_json(reply_with(base64_encode(png_of(dev_services::draw_dev_picture("p")))));
  }

  testing::ScriptedHttpServer server;
  // Atomic because StopWhileReading sets it from a second thread while the exchange is running on
  // the test's own.
  std::atomic<bool> cancel = false;
};

TEST_F(SeedreamExchange, ReplySizeCap) {
  // Blanks after the closing brace keep the JSON valid, so padding changes nothing but the size. A
  // reply of exactly the cap is still accepted.
  std::string exact = png_reply();
  exact.resize(kImageReplyMaxBytes, ' ');
  server.on("POST", "/v1/images/generations").reply(200, exact);
  EXPECT_EQ(text_of(exchange()), "<image>");

  std::string over = png_reply();
  over.resize(kImageReplyMaxBytes + 1, ' ');
  server.on("POST", "/v1/images/generations").reply(200, over);
  EXPECT_EQ(text_of(exchange()), "图片生成渠道返回的数据过大");

  // The same refusal when the body arrives in pieces: the picture's JSON, then 42 chunks of 1 MiB.
  server.on("POST", "/v1/images/generations").stream(200, {png_reply()}, 0ms).repeat_chunk(std::string(1 << 20, ' '), 42);
  EXPECT_EQ(text_of(exchange()), "图片生成渠道返回的数据过大");
}

TEST_F(SeedreamExchange, FailuresOfTheExchange) {
  // A 200 whose body is not JSON counts as a reply without a picture. The 502 with HTML below
  // falls back to its status line, as in ErrorTable.
  server.on("POST", "/v1/images/generations").reply(200, "not json");
  EXPECT_EQ(text_of(exchange()), "豆包图片渠道没有返回图片数据");
  server.on("POST", "/v1/images/generations").reply(502, "<html>");
  EXPECT_EQ(text_of(exchange()), "图片生成渠道暂时不可用（HTTP 502 Bad Gateway）");
  server.on("POST", "/v1/images/generations").drop();
  EXPECT_EQ(text_of(exchange()), "无法连接图片生成渠道");
  server.on("POST", "/v1/images/generations").reply(200, png_reply()).delay_head(2s);
  EXPECT_EQ(text_of(exchange(300ms)), "图片生成超时，请稍后重试");
  // Here the head arrives in time and the body stalls. That gives the text for invalid data, the
  // same as a body cut off by a drop, and not the timeout text of the late head above.
  server.on("POST", "/v1/images/generations").stream(200, {"{\"data\":", "[]}"}, 2s);
  EXPECT_EQ(text_of(exchange(300ms)), "图片生成渠道返回了无效数据");
  server.on("POST", "/v1/images/generations").stream(200, {"{\"data\":"}, 0ms).drop_after_chunks();
  EXPECT_EQ(text_of(exchange()), "图片生成渠道返回了无效数据");
}

TEST_F(SeedreamExchange, StopWhileReading) {
  // The second chunk is due after 10 s and the limit passed below is 30 s, so neither can end the
  // exchange within the 3 s allowed. That leaves the flag.
  server.on("POST", "/v1/images/generations").stream(200, {"{\"data\":", "[]}"}, 10s);
  std::thread stopper([&] {
    // Waiting for the request first keeps the flag from being set before anything was sent; the
    // 100 ms then give the client time to get into reading the body.
    server.wait_for_requests(1);
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  auto const started = std::chrono::steady_clock::now();
  EXPECT_EQ(text_of(exchange(30s)), "<cancelled>");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // The checks above are EXPECTs so that this line is reached even when they fail: destroying a
  // thread that was not joined ends the whole process.
  stopper.join();
}

}  // namespace
}  // namespace orv
