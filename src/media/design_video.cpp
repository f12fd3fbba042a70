/*
 * Creates, queries and cancels video tasks at the Ark API. All three commands check their input
 * first, then go through exchange, which pairs the HTTP status with the body as JSON or null.
 * Create and query hand that pair to parse_design_video_task, which yields a task or an error
 * text; cancel uses it only to word a refused deletion and otherwise reads the task once more. No
 * state is kept here between calls: following a task means calling query again with its id.
 */
#include "media/design_video.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "support/http_client.h"
#include "support/os_error.h"
#include "support/text.h"

namespace orv {
namespace {

constexpr std::string_view kTasksPath = "/contents/generations/tasks";
constexpr std::string_view kConnectFailedText = "无法连接视频生成服务";
// Compared as exact strings, so "16 : 9" or "32:18" is refused.
constexpr std::array<std::string_view, 6> kRatios{"1:1", "4:3", "3:4", "16:9", "9:16", "21:9"};

// An unreadable body still keeps its status here, which lets the parser report the HTTP error
// without any JSON.
struct TaskReply {
  int status = 0;
  Json value;
};

// One exchange with a fresh client. Only a failure before the reply head is an error; a body that breaks,
// stalls past the deadline or outgrows the cap reads as null.
Result<TaskReply> exchange(ArkSettings const& settings, std::string method, std::string const& url,
                           std::optional<Json> const& body, std::string_view send_failed_text) {
  auto client = ORV_TRY(build_ark_client(settings));
  auto const key = ORV_TRY(read_ark_api_key(settings.credentials));
  // Starts as a GET and has its method overwritten, so POST and DELETE take the same path through
  // the code.
  HttpRequest request = HttpRequest::get(url);
  request.method = std::move(method);
  request.header("Authorization", fmt::format("Bearer {}", key));
  if (body) request.raw(to_compact_json(*body), "application/json");
  // The same limit that read_ark_task_body checks: the client stops an overlong body, and the
  // reader refuses one handed to it directly.
  request.max_body_bytes = kArkTaskReplyMaxBytes;
  auto response = client.send(std::move(request));
  if (!response) {
    HttpError const& error = response.error();
    if (!error.response_head_received) return fail(std::string(send_failed_text));
    return TaskReply{error.status, Json(nullptr)};
  }
  return TaskReply{response->status, read_ark_task_body(response->body)};
}

// The id goes into the path without escaping, so it must have passed checked_task_id first.
std::string task_url(ArkSettings const& settings, std::string_view task_id) {
  return fmt::format("{}{}/{}", settings.base_url, kTasksPath, task_id);
}

// Trims before validating, so blanks around a pasted id do no harm while one inside it is refused.
// The result is an own copy, independent of the argument.
Result<std::string> checked_task_id(std::string_view task_id) {
  std::string_view const trimmed = trim_unicode_whitespace(task_id);
  ORV_TRY(validate_design_task_id(trimmed));
  return std::string(trimmed);
}

}  // namespace

// Null stands for each kind of unreadable body, and for a body that is literally `null`; the
// parser need not tell them apart, since neither holds an id.
Json read_ark_task_body(std::optional<std::string_view> body) {
  if (!body || body->size() > kArkTaskReplyMaxBytes) return Json(nullptr);
  JsonReadOptions options;
  options.allow_duplicate_keys = true;
  auto parsed = parse_json(*body, options);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

OrderedJson to_json(DesignVideoTask const& task) {
  return OrderedJson{{"taskId", task.task_id},
                     {"status", task.status},
                     {"videoUrl", task.video_url ? OrderedJson(*task.video_url) : OrderedJson(nullptr)}};
}

// The first broken rule wins, in the order prompt, ratio, duration, number of references.
// `resolution` is passed on unchecked. `model` only selects the duration limit; what the body
// names as "model" is `endpoint`.
Result<Json> validate_design_video_request(std::string_view model, std::string_view endpoint, std::string_view prompt,
                                           std::string_view ratio, std::string_view resolution, std::int64_t duration,
                                           std::vector<std::string> const& references) {
  std::string_view const text = trim_unicode_whitespace(prompt);
  if (text.empty()) return fail("视频描述不能为空");
  if (count_scalar_values(text) > kDesignVideoPromptMaxScalars) {
    return fail(fmt::format("视频描述不能超过 {} 个字符", kDesignVideoPromptMaxScalars));
  }
  if (std::ranges::find(kRatios, ratio) == kRatios.end()) return fail(fmt::format("不支持的视频比例：{}", ratio));
  // Seedance 2.5 models take longer clips; the rule reads the id, not the table.
  bool const long_clips = model.find("2-5") != std::string_view::npos;
  if (duration < 4 || duration > (long_clips ? 30 : 15)) {
    return fail(long_clips ? "Seedance 2.5 视频时长必须在 4–30 秒之间" : "该模型视频时长必须在 4–15 秒之间");
  }
  if (references.size() > 9) return fail("参考图最多 9 张");

  // Json keeps members in byte order of their names, which is the order the body is sent in.
  Json content = Json::array();
  // The prompt is always the first entry and the references follow in the caller's order; without
  // references it stands alone.
  content.push_back(Json{{"type", "text"}, {"text", std::string(text)}});
  for (auto const& reference : references) {
    content.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", reference}}}, {"role", "reference_image"}});
  }
  return Json{{"model", std::string(endpoint)}, {"content", std::move(content)},   {"resolution", std::string(resolution)},
              {"ratio", std::string(ratio)},    {"duration", duration},            {"watermark", false},
              {"generate_audio", true}};
}

// An allow list, so characters with a meaning in a URL cannot reach the path: "task-1_a" passes,
// "a/b", "a?b" and the empty id do not.
Result<void> validate_design_task_id(std::string_view task_id) {
  bool const valid = !task_id.empty() && std::ranges::all_of(task_id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!valid) return fail("任务标识无效");
  return {};
}

// Outside 2xx this always returns an error, which design_video_cancel relies on. The service's own
// message is used if there is one: "quota" with status 429 begins "quota（HTTP 429".
Result<DesignVideoTask> parse_design_video_task(Json const& value, int status) {
  if (status < 200 || status > 299) {
    std::string message = "生成服务返回错误";
    if (value.is_object() && value.contains("error") && value["error"].is_object() && value["error"].contains("message") &&
        value["error"]["message"].is_string()) {
      message = value["error"]["message"].get<std::string>();
    }
    return fail(fmt::format("{}（HTTP {} {}）", message, status, http_reason_phrase(status)));
  }
  if (!value.is_object() || !value.contains("id") || !value["id"].is_string()) return fail("生成服务未返回任务标识");
  // Only the id is required. A reply that holds nothing else still gives a complete task, counted
  // as "queued" and without an address.
  DesignVideoTask task{value["id"].get<std::string>(), "queued", std::nullopt};
  if (value.contains("status") && value["status"].is_string()) task.status = value["status"].get<std::string>();
  if (value.contains("content") && value["content"].is_object() && value["content"].contains("video_url") &&
      value["content"]["video_url"].is_string()) {
    task.video_url = value["content"]["video_url"].get<std::string>();
  }
  return task;
}

Result<DesignVideoTask> design_video_create(ArkSettings const& settings, DesignVideoRequest const& request) {
  auto const endpoint = ORV_TRY(ark_endpoint_for_model(settings, request.model, ArkModelTable::Video));
  // A missing list is treated like an empty one.
  std::vector<std::string> const references = request.reference_images.value_or(std::vector<std::string>{});
  // Only public addresses: the service fetches them itself. Exact prefix, nothing trimmed, before the count.
  for (auto const& reference : references) {
    if (!reference.starts_with("https://")) return fail("视频参考图必须是公网 HTTPS 地址");
  }
  auto const body = ORV_TRY(validate_design_video_request(request.model, endpoint, request.prompt, request.ratio,
                                                          request.resolution, request.duration, references));
  // Posts to the collection address, without an id; the reply supplies the id that query and
  // cancel need.
  auto const reply = ORV_TRY(exchange(settings, "POST", settings.base_url + std::string(kTasksPath), body, kConnectFailedText));
  return parse_design_video_task(reply.value, reply.status);
}

Result<DesignVideoTask> design_video_query(ArkSettings const& settings, std::string_view task_id) {
  auto const id = ORV_TRY(checked_task_id(task_id));
  auto const reply = ORV_TRY(exchange(settings, "GET", task_url(settings, id), std::nullopt, kConnectFailedText));
  return parse_design_video_task(reply.value, reply.status);
}

// True means the read-back said "cancelled"; false means the deletion was accepted but not
// confirmed. Errors are kept for a bad id, a refused deletion or an exchange that got no reply
// head.
Result<bool> design_video_cancel(ArkSettings const& settings, std::string_view task_id) {
  auto const id = ORV_TRY(checked_task_id(task_id));
  std::string const url = task_url(settings, id);
  auto const deleted = ORV_TRY(exchange(settings, "DELETE", url, std::nullopt, kConnectFailedText));
  if (deleted.status < 200 || deleted.status > 299) {
    // Calling error() without a test is valid because the status is known to lie outside 2xx here.
    return fail(fmt::format("取消视频任务失败：{}", parse_design_video_task(deleted.value, deleted.status).error()));
  }
  // Read back at once: only the service's own word "cancelled" confirms it.
  auto const read_back = ORV_TRY(exchange(settings, "GET", url, std::nullopt, "无法确认任务取消状态"));
  Json const& value = read_back.value;
  // Another status word or an unreadable body gives false, not an error.
  return value.is_object() && value.contains("status") && value["status"].is_string() &&
         value["status"].get<std::string>() == "cancelled";
}

}  // namespace orv
