/*
 * Sends one prompt, with optional reference pictures, to the Ark image endpoint and gives back the
 * address of the picture. design_image_generate makes its checks in order, prompt, model endpoint,
 * references, and only then builds a client and reads the API key, so a refused request costs no
 * network traffic. Once a reply head has arrived, read_ark_image_reply decides the outcome, even
 * when the body was lost; earlier failures get their texts in design_image_generate itself. No
 * state is kept between calls.
 */
#include "media/design_image.h"

#include <fmt/format.h>

#include "images/image_data_url.h"
#include "images/seedream.h"
#include "support/http_client.h"
#include "support/text.h"

namespace orv {
namespace {

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again: "a" to "aa" turns "aba" into "aabaa". `from` must not be empty, since an empty
// match is found at every position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

OrderedJson to_json(DesignImageResult const& result) { return OrderedJson{{"imageUrl", result.image_url}}; }

Result<Json> validate_design_image_request(std::vector<std::string> const& references) {
  std::size_t total = 0;
  Json entries = Json::array();
  for (auto const& reference : references) {
    // An https address adds nothing to the total, as its size is unknown here; the original text
    // is what gets sent in either case.
    if (!reference.starts_with("https://")) {
      auto decoded = ORV_TRY(decode_image_data_url(reference));
      total += decoded.bytes.size();
      if (total > kMaxReferenceTotalBytes) return fail("参考图片总大小不能超过 20 MB");
    }
    entries.push_back(reference);
  }
  // An empty list would come back as an empty array; design_image_generate avoids that by leaving
  // "image" out.
  if (entries.size() == 1) return entries[0];
  return entries;
}

Result<DesignImageResult> design_image_generate(ArkSettings const& settings, DesignImageRequest const& request) {
  std::string const prompt(trim_unicode_whitespace(request.prompt));
  if (prompt.empty()) return fail("画面描述不能为空");
  // Counts Unicode scalar values of the trimmed prompt, not bytes: 12000 Chinese characters pass
  // although they take 36000 bytes in UTF-8.
  if (count_scalar_values(prompt) > kDesignPromptMaxScalars) return fail("画面描述不能超过 12000 个字符");
  auto endpoint = ORV_TRY(ark_endpoint_for_model(settings, request.model, ArkModelTable::Image));
  // Json keeps its members in byte order of the names.
  Json body{{"model", endpoint},         {"prompt", prompt}, {"sequential_image_generation", "disabled"},
            {"response_format", "url"}, {"stream", false},  {"watermark", false}};
  if (request.reference_images && request.reference_images->size() > kDesignMaxReferences) return fail("参考图最多 9 张");
  if (request.reference_images && !request.reference_images->empty()) {
    body["image"] = ORV_TRY(validate_design_image_request(*request.reference_images));
  }
  HttpClientOptions options;
  // Both limits carry the same value, and the byte cap equals the one read_ark_image_reply
  // applies.
  options.time_limit = settings.image_time_limit;
  options.answer_time_limit = settings.image_time_limit;
  options.max_answer_bytes = kArkReplyMaxBytes;
  auto client = HttpClient::build(std::move(options));
  if (!client) return fail("无法初始化图片生成服务");
  std::string const url = settings.base_url + "/images/generations";
  auto const key = ORV_TRY(read_ark_api_key(settings.credentials));

  HttpRequest http = HttpRequest::post(url);
  http.header("Authorization", fmt::format("Bearer {}", key));
  http.raw(to_compact_json(body), "application/json");
  auto response = client->send(std::move(http));
  if (!response) {
    HttpError const& error = response.error();
    // Without a head there is no status to interpret, so only here is a timeout told apart from a
    // failed connection.
    if (!error.response_head_received) {
      return fail(error.is_timeout() ? "图片生成超时，请稍后重试" : "无法连接图片生成服务");
    }
    // The head came but the body did not (broken, too slow or over the cap): an unreadable body is null.
    return read_ark_image_reply(error.status, std::nullopt);
  }
  return read_ark_image_reply(response->status, response->body);
}

Result<DesignImageResult> read_ark_image_reply(int status, std::optional<std::string_view> body) {
  Json reply(nullptr);
  if (body && body->size() <= kArkReplyMaxBytes) {
    JsonReadOptions read_options;
    // A reply that repeats a member name is still read instead of being thrown away as invalid.
    read_options.allow_duplicate_keys = true;
    if (auto parsed = parse_json(*body, read_options)) reply = std::move(*parsed);
  }
  if (status < 200 || status > 299) {
    // The shared error mapper words its texts for plain image generation; the swap fits them to
    // the design studio. It receives null when the body was unreadable, so the status alone must
    // then do.
    return fail(replace_all(map_image_api_error(static_cast<std::uint16_t>(status), reply), "图片生成", "画面生成"));
  }
  // An empty address is no picture either.
  if (reply.is_object() && reply.contains("data") && reply["data"].is_array() && !reply["data"].empty() &&
      reply["data"][0].is_object() && reply["data"][0].contains("url") && reply["data"][0]["url"].is_string()) {
    std::string url_text = reply["data"][0]["url"].get<std::string>();
    if (!url_text.empty()) return DesignImageResult{std::move(url_text)};
  }
  return fail("图片生成服务未返回图片地址");
}

}  // namespace orv
