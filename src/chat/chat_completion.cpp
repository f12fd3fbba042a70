/*
 * Answers a chat in one piece, without sending events. complete_chat prepares the call, sends the
 * request, and checks transport, JSON and HTTP status in that order before it extracts the text.
 * Whether the model is an Anthropic one decides the address, the request body and the way the
 * reply is read. run_chat_completion runs all this as a blocking job and keeps a failure of the
 * job apart from a failure of the chat.
 */
#include "chat/chat_completion.h"

#include <fmt/format.h>

#include "chat/chat_anthropic_response.h"
#include "chat/chat_stream_response.h"
#include "chat/chat_tools.h"
#include "chat/model_http_request.h"
#include "chat/reply_fields.h"
#include "chat/stream_lines.h"
#include "command/http_clients.h"
#include "support/os_error.h"
#include "support/text.h"
#include "support/thread_pool.h"

namespace orv {
namespace {

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

std::string join_lines(std::vector<std::string> const& texts) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The newline goes between texts only, so a single text comes back unchanged and an empty list
    // gives an empty string.
    if (i > 0) {
      joined += '\n';
    }
    joined += texts[i];
  }
  return joined;
}

}  // namespace

Result<std::string> complete_chat(AppHandle& app, std::string const& model, std::string const& effort,
                                  std::vector<ChatMessageInput> const& messages) {
  auto basis = ORV_TRY(prepare_model_call(app, messages));
  bool const anthropic = is_anthropic_model(model);
  Json input_items = collect_responses_input(messages);
  auto client = ORV_TRY(model_http_client());
  Json const body = anthropic ? build_messages_request(model, messages, effort, false, std::nullopt)
                              : build_responses_request(model, std::move(input_items), effort, false, false,
                                                        std::nullopt, false);
  auto response = client.send(model_http_request(model_endpoint_url(basis.base_url, anthropic), basis.api_key,
                                                  anthropic, body, basis.stats));
  if (!response) {
    HttpError const& error = response.error();
    // Once the response head has arrived the request did reach a server, so the failure is
    // reported as an invalid response and not as a failed request.
    if (error.response_head_received) {
      return fail(fmt::format("对话响应无效：{}", error.message));
    }
    return fail(fmt::format("对话请求失败：{}", error.message));
  }
  // The body is read and parsed before the status is looked at.
  auto reply = parse_json(response->body, kReplyJsonOptions);
  // As a result, an error status with a body that is not JSON, such as a gateway's HTML page, is
  // reported as an invalid response without its HTTP status.
  if (!reply) {
    return fail(fmt::format("对话响应无效：{}", reply.error()));
  }
  if (response->status < 200 || response->status > 299) {
    // The provider's message as it came, unlike the readers, which clean it up.
    std::string_view message = reply_string(reply_path(*reply, {"error", "message"})).value_or("模型接口返回错误");
    return fail(fmt::format("{}（HTTP {}）", message, http_status_display(response->status)));
  }
  std::string text;
  std::string sources;
  if (anthropic) {
    text = extract_messages_text(*reply);
  } else {
    auto output_text = reply_string(reply_member(*reply, "output_text"));
    // A filled "output_text" is taken as the whole answer, returned untrimmed with the sources
    // behind it. A missing or blank one falls through to the separate output texts, joined by line
    // breaks.
    if (output_text && !is_blank(*output_text)) {
      return std::string(*output_text) + collect_output_sources(*reply);
    }
    text = join_lines(collect_output_texts(*reply));
    sources = collect_output_sources(*reply);
  }
  // Only the text is tested, so a reply that has sources but no answer still fails. For an
  // Anthropic model the sources stay empty.
  if (is_blank(text)) {
    return fail("模型没有返回文本内容");
  }
  return text + sources;
}

Result<std::string> run_chat_completion(AppHandle& app, std::string model, std::string effort,
                                        std::vector<ChatMessageInput> messages) {
  // The outer result says whether the job itself finished normally.
  auto finished = run_blocking<Result<std::string>>(
      [&app, model = std::move(model), effort = std::move(effort), messages = std::move(messages)]() {
        // Wrapping makes a failed chat an ordinary value of the job, so its message comes out
        // below unchanged and without the background-task prefix. The job holds app by reference,
        // so app must outlive it; the other arguments are moved in.
        return Result<Result<std::string>>(complete_chat(app, model, effort, messages));
      });
  if (!finished) {
    return fail(fmt::format("对话后台任务异常：{}", finished.error()));
  }
  return std::move(*finished);
}

}  // namespace orv
