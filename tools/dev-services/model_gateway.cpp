#include "tools/dev-services/model_gateway.h"

#include <atomic>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "support/form_urlencoded.h"
#include "support/text.h"
#include "tools/dev-services/account_service.h"
#include "tools/dev-services/dev_pictures.h"
#include "support/base64.h"
#include "tools/dev-services/http_helpers.h"

namespace orv::dev_services {

namespace {

constexpr std::size_t kPromptEchoScalars = 60;
constexpr std::size_t kStreamPieceScalars = 8;

std::string url_path_of(std::string_view base_url) {
  std::string const origin = origin_of(base_url);
  return std::string(base_url.substr(origin.size()));
}

// The prompt as it is quoted back: one line, at most a few dozen characters.
std::string prompt_echo(std::string_view text) {
  std::string line;
  for (char c : trim_unicode_whitespace(text)) line += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  std::string_view cut = truncate_scalars(line, kPromptEchoScalars);
  std::string echo(cut);
  if (cut.size() < line.size()) echo += "…";
  return echo;
}

std::size_t count_text_scalars(Json const& value) {
  if (value.is_string()) return count_scalar_values(value.get_ref<std::string const&>());
  std::size_t total = 0;
  if (value.is_array() || value.is_object())
    for (auto const& item : value) total += count_text_scalars(item);
  return total;
}

// An SSE stream of ready-made events, one event per write, with a pause before each one after the first.
// With `drop_after`, the connection closes after that many events, the body unfinished.
void stream_events(httplib::Request const& request, httplib::Response& response, std::vector<std::string> events,
                   std::chrono::milliseconds pause, std::optional<std::size_t> drop_after = std::nullopt) {
  // The server compresses text bodies for clients that accept gzip or br (Node's fetch does), and its
  // compressor holds everything back until the end: a stream is sent as it is. The request belongs to the
  // server, which reads the header only after this handler returns.
  const_cast<httplib::Request&>(request).headers.erase("Accept-Encoding");
  auto shared = std::make_shared<std::vector<std::string>>(std::move(events));
  auto next = std::make_shared<std::size_t>(0);
  response.set_header("Cache-Control", "no-cache");
  response.set_chunked_content_provider("text/event-stream; charset=utf-8",
                                        [shared, next, pause, drop_after](std::size_t, httplib::DataSink& sink) {
                                          if (drop_after && *next >= *drop_after) return false;
                                          if (*next >= shared->size()) {
                                            sink.done();
                                            return true;
                                          }
                                          if (*next > 0 && pause.count() > 0) std::this_thread::sleep_for(pause);
                                          std::string const& event = (*shared)[(*next)++];
                                          return sink.write(event.data(), event.size());
                                        });
}

std::string sse_event(std::string_view type, Json const& data) {
  return "event: " + std::string(type) + "\ndata: " + to_compact_json(data) + "\n\n";
}

void reply_responses_error(httplib::Response& response, int status, std::string_view type, std::string_view message) {
  reply_json(response, status, Json{{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", type}}}});
}

void reply_messages_error(httplib::Response& response, int status, std::string_view type, std::string_view message) {
  reply_json(response, status, Json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
}

// The model API key of a request: "Authorization: Bearer" or, as Anthropic clients send it, "x-api-key".
std::optional<std::string> api_key(httplib::Request const& request) {
  if (auto token = bearer_token(request)) return token;
  if (request.has_header("x-api-key")) return request.get_header_value("x-api-key");
  return std::nullopt;
}

// Plays the part of a script that comes before the answer; true when the script has answered (or dropped).
template <typename ReplyError>
bool play_script_head(std::optional<GatewayScript> const& script, httplib::Request const& request,
                      httplib::Response& response, ReplyError reply_error) {
  if (!script) return false;
  if (script->pause_before_head.count() > 0) std::this_thread::sleep_for(script->pause_before_head);
  if (script->drop_before_head) {
    shut_down_connection(request);
    response.status = 500;  // never reaches the client
    return true;
  }
  if (script->status == 0) return false;
  if (script->body) {
    response.status = script->status;
    response.set_content(*script->body, script->content_type);
  } else {
    reply_error(response, script->status, "gateway_fault", script->message);
  }
  return true;
}

bool has_web_search_tool(Json const& body) {
  if (!body.contains("tools") || !body["tools"].is_array()) return false;
  for (auto const& tool : body["tools"])
    if (tool.is_object() && tool.value("type", "") == "web_search") return true;
  return false;
}


bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The file name at the start of `rest`: after blanks, a colon and an opening quote, up to a blank, a quote or
// a closing punctuation mark; a final ASCII full stop is not part of it.
std::optional<std::string> file_name_at(std::string_view rest) {
  static constexpr std::string_view kLeading[] = {" ", "\t", ":", "：", "\u3000", "「", "“", "\"", "'", "`", "《"};
  static constexpr std::string_view kEnding[] = {" ", "\t", "\n", "\r", "\u3000", "」", "”", "\"", "'", "`", "》",
                                                 "，", "。", "！", "？", "；", "、", "）", ",", ";", "!", "?", ")"};
  for (bool skipped = true; skipped;) {
    skipped = false;
    for (auto lead : kLeading)
      if (rest.starts_with(lead)) {
        rest.remove_prefix(lead.size());
        skipped = true;
      }
  }
  std::size_t end = 0;
  while (end < rest.size()) {
    bool stop = false;
    for (auto ending : kEnding) stop = stop || rest.substr(end).starts_with(ending);
    if (stop) break;
    ++end;
  }
  std::string_view name = rest.substr(0, end);
  while (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::string text_of_parts(Json const& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (content.is_array())
    for (auto const& part : content)
      if (part.is_object() && part.contains("text") && part["text"].is_string()) text += part["text"].get<std::string>();
  return text;
}

}  // namespace

std::optional<std::string> requested_file(std::string_view prompt) {
  static constexpr std::string_view kChineseMarker = "读取文件";
  if (auto at = prompt.find(kChineseMarker); at != std::string_view::npos)
    if (auto name = file_name_at(prompt.substr(at + kChineseMarker.size()))) return name;
  for (std::size_t at = 0; at + 5 <= prompt.size(); ++at) {
    std::string_view const word = prompt.substr(at, 4);
    if (word != "read" && word != "Read") continue;
    if (at > 0 && is_word_byte(prompt[at - 1])) continue;
    if (prompt[at + 4] != ' ') continue;
    if (auto name = file_name_at(prompt.substr(at + 4))) return name;
  }
  return std::nullopt;
}

std::optional<std::string> trailing_tool_output(Json const& items) {
  if (!items.is_array() || items.empty() || !items.back().is_object()) return std::nullopt;
  Json const& last = items.back();
  if (last.value("type", "") == "function_call_output" && last.contains("output"))
    return last["output"].is_string() || last["output"].is_array() ? text_of_parts(last["output"]) : last["output"].dump();
  if (last.value("role", "") == "user" && last.contains("content") && last["content"].is_array()) {
    std::optional<std::string> output;
    for (auto const& part : last["content"])
      if (part.is_object() && part.value("type", "") == "tool_result")
        output = output.value_or("") + text_of_parts(part.value("content", Json()));
    return output;
  }
  return std::nullopt;
}

bool offers_tool(Json const& body, std::string_view name) {
  if (!body.is_object() || !body.contains("tools") || !body["tools"].is_array()) return false;
  for (auto const& tool : body["tools"])
    if (tool.is_object() && tool.contains("name") && tool["name"].is_string() && tool["name"].get<std::string>() == name) return true;
  return false;
}

LastUserMessage last_user_message(Json const& items) {
  LastUserMessage message;
  if (!items.is_array()) return message;
  for (auto item = items.rbegin(); item != items.rend(); ++item) {
    if (!item->is_object() || item->value("role", "") != "user") continue;
    Json const& content = (*item)["content"];
    if (content.is_string()) message.text = content.get<std::string>();
    if (content.is_array()) {
      for (auto const& part : content) {
        if (!part.is_object()) continue;
        std::string const type = part.value("type", "");
        if ((type == "input_text" || type == "text") && part.contains("text") && part["text"].is_string()) {
          if (!message.text.empty()) message.text += "\n";
          message.text += part["text"].get<std::string>();
        }
        if (type == "input_image" || type == "image") ++message.images;
      }
    }
    break;
  }
  return message;
}

std::vector<std::string> stream_pieces(std::string_view text) {
  std::vector<std::string> pieces;
  while (!text.empty()) {
    std::string_view piece = truncate_scalars(text, kStreamPieceScalars);
    pieces.emplace_back(piece);
    text.remove_prefix(piece.size());
  }
  return pieces;
}

ModelGateway::ModelGateway(ModelGatewayOptions options, AccountService const& accounts)
    : options_(std::move(options)), accounts_(accounts) {}

void ModelGateway::script(GatewayScript script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(script));
}

std::vector<RecordedModelRequest> ModelGateway::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool ModelGateway::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::optional<GatewayScript> ModelGateway::arrive(httplib::Request const& request) {
  RecordedModelRequest recorded{request.path, {}, request.body};
  for (auto const& [name, value] : request.headers) {
    // cpp-httplib adds these itself; they were not sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    recorded.headers.emplace_back(name, value);
  }
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(recorded));
  arrived_.notify_all();
  if (scripts_.empty()) return std::nullopt;
  GatewayScript next = std::move(scripts_.front());
  scripts_.pop_front();
  return next;
}

GatewayAnswer ModelGateway::answer_for(std::string const& model, LastUserMessage const& prompt, bool web_search,
                                       std::size_t input_scalars) const {
  GatewayAnswer answer;
  std::string const echo = prompt_echo(prompt.text);
  if (web_search) {
    std::string const origin = origin_of(options_.base_url);
    answer.text = "联网检索摘要（本地模拟）：关于「" + echo + "」，找到 2 条本地资料，仅供开发测试使用。";
    answer.sources = {{origin + "/dev/sources/1?" + form_urlencoded_serialize({{"q", echo}}), "本地资料一：" + echo},
                      {origin + "/dev/sources/2?" + form_urlencoded_serialize({{"q", echo}}), "本地资料二：开发服务说明"}};
  } else {
    answer.text = "你好！这里是本地开发服务的模拟模型 " + model + "。我收到了你的消息：「" + echo + "」";
    if (prompt.images > 0) answer.text += "（附带 " + std::to_string(prompt.images) + " 张图片）";
    answer.text += "。这是一条固定的测试回答。";
  }
  answer.input_tokens = input_scalars / 2 + 1;
  answer.output_tokens = count_scalar_values(answer.text) / 2 + 1;
  return answer;
}

GatewayAnswer ModelGateway::answer_request(std::string const& model, Json const& body, Json const& items) const {
  std::size_t const input_scalars =
      count_text_scalars(items) + count_text_scalars(body.value("instructions", Json())) + count_text_scalars(body.value("system", Json()));
  GatewayAnswer answer;
  if (auto output = trailing_tool_output(items)) {
    answer.text = "工具返回了结果：「" + prompt_echo(*output) + "」。这是一条固定的测试回答。";
  } else if (auto file = offers_tool(body, "read") ? requested_file(last_user_message(items).text) : std::nullopt) {
    answer.tool_call = GatewayAnswer::ToolCall{"read", Json{{"path", *file}}};
  } else {
    return answer_for(model, last_user_message(items), has_web_search_tool(body), input_scalars);
  }
  answer.input_tokens = input_scalars / 2 + 1;
  answer.output_tokens = count_scalar_values(answer.text) / 2 + 1;
  return answer;
}

void ModelGateway::register_routes(httplib::Server& server) {
  using httplib::Request;
  using httplib::Response;
  std::string const base_path = url_path_of(options_.base_url);  // "/v1"

  server.Get("/dev/health", [](Request const&, Response& response) { reply_success(response, Json{{"service", "model-gateway"}}); });

  server.Get(R"(/dev/sources/(\d+))", [](Request const& request, Response& response) {
    response.set_content("<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>本地资料</title></head>"
                         "<body><h1>本地资料 " + std::string(request.matches[1]) + "</h1><p>本地开发服务为联网搜索返回的示例来源。</p></body></html>",
                         "text/html; charset=utf-8");
  });

  auto responses = [this](Request const& request, Response& response) {
    auto const script = arrive(request);
    if (play_script_head(script, request, response, reply_responses_error)) return;
    auto key = api_key(request);
    if (!key || !accounts_.accepts_model_api_key(*key)) return reply_responses_error(response, 401, "invalid_api_key", "API Key 无效或已停用");
    auto body = request_json(request);
    if (!body || !body->is_object()) return reply_responses_error(response, 400, "invalid_request_error", "请求体不是 JSON 对象");
    auto model = string_member(*body, "model");
    if (!model || model->empty()) return reply_responses_error(response, 400, "invalid_request_error", "缺少 model");
    if (!body->contains("input") || !(*body)["input"].is_array())
      return reply_responses_error(response, 400, "invalid_request_error", "input 必须是数组");
    bool const stream = body->value("stream", false);
    GatewayAnswer const answer = script && script->answer ? *script->answer : answer_request(*model, *body, (*body)["input"]);
    std::optional<std::size_t> const drop_after = script ? script->drop_after_events : std::nullopt;

    std::string const id = "resp_" + random_hex(12);
    std::string const item_id = "msg_" + random_hex(12);
    auto const created_at = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    Json annotations = Json::array();
    for (auto const& source : answer.sources)
      annotations.push_back(Json{{"type", "url_citation"}, {"url", source.url}, {"title", source.title},
                                 {"start_index", 0}, {"end_index", answer.text.size()}});
    Json const part{{"type", "output_text"}, {"text", answer.text}, {"annotations", annotations}};
    Json const item{{"id", item_id}, {"type", "message"}, {"status", "completed"}, {"role", "assistant"}, {"content", Json::array({part})}};
    // A tool call answer carries a message item only when it says something before the call.
    bool const has_message = !answer.tool_call || !answer.text.empty();
    std::optional<Json> call_item;
    if (answer.tool_call)
      call_item = Json{{"id", "fc_" + random_hex(12)}, {"type", "function_call"}, {"status", "completed"},
                       {"call_id", "call_" + random_hex(12)}, {"name", answer.tool_call->name},
                       {"arguments", to_compact_json(answer.tool_call->arguments)}};
    Json output = Json::array();
    if (has_message) output.push_back(item);
    if (call_item) output.push_back(*call_item);
    Json const usage{{"input_tokens", answer.input_tokens}, {"output_tokens", answer.output_tokens},
                     {"total_tokens", answer.input_tokens + answer.output_tokens}};
    Json whole{{"id", id}, {"object", "response"}, {"created_at", created_at}, {"status", "completed"}, {"model", *model},
               {"output", output}, {"output_text", answer.text}, {"usage", usage}};
    if (!stream) return reply_json(response, 200, whole);

    std::vector<std::string> events;
    std::size_t sequence = 0;
    auto add = [&](std::string_view type, Json data) {
      data["type"] = type;
      data["sequence_number"] = sequence++;
      events.push_back(sse_event(type, data));
    };
    Json started = whole;
    started["status"] = "in_progress";
    started["output"] = Json::array();
    started.erase("output_text");
    started["usage"] = nullptr;
    add("response.created", {{"response", started}});
    add("response.in_progress", {{"response", started}});
    std::size_t output_index = 0;
    if (has_message) {
      Json opening_item = item;
      opening_item["status"] = "in_progress";
      opening_item["content"] = Json::array();
      add("response.output_item.added", {{"output_index", output_index}, {"item", opening_item}});
      add("response.content_part.added", {{"item_id", item_id}, {"output_index", output_index}, {"content_index", 0},
                                          {"part", {{"type", "output_text"}, {"text", ""}, {"annotations", Json::array()}}}});
      for (auto const& piece : stream_pieces(answer.text))
        add("response.output_text.delta", {{"item_id", item_id}, {"output_index", output_index}, {"content_index", 0}, {"delta", piece}});
      add("response.output_text.done", {{"item_id", item_id}, {"output_index", output_index}, {"content_index", 0}, {"text", answer.text}});
      add("response.content_part.done", {{"item_id", item_id}, {"output_index", output_index}, {"content_index", 0}, {"part", part}});
      add("response.output_item.done", {{"output_index", output_index}, {"item", item}});
      ++output_index;
    }
    if (call_item) {
      Json opening_call = *call_item;
      opening_call["status"] = "in_progress";
      opening_call["arguments"] = "";
      std::string const arguments = (*call_item)["arguments"];
      std::string const call_id = (*call_item)["id"];
      add("response.output_item.added", {{"output_index", output_index}, {"item", opening_call}});
      for (auto const& piece : stream_pieces(arguments))
        add("response.function_call_arguments.delta", {{"item_id", call_id}, {"output_index", output_index}, {"delta", piece}});
      add("response.function_call_arguments.done", {{"item_id", call_id}, {"output_index", output_index}, {"arguments", arguments}});
      add("response.output_item.done", {{"output_index", output_index}, {"item", *call_item}});
    }
    add("response.completed", {{"response", whole}});
    stream_events(request, response, std::move(events), options_.stream_pause, drop_after);
  };

  auto messages = [this](Request const& request, Response& response) {
    auto const script = arrive(request);
    if (play_script_head(script, request, response, reply_messages_error)) return;
    auto key = api_key(request);
    if (!key || !accounts_.accepts_model_api_key(*key)) return reply_messages_error(response, 401, "authentication_error", "API Key 无效或已停用");
    if (!request.has_header("anthropic-version"))
      return reply_messages_error(response, 400, "invalid_request_error", "缺少 anthropic-version 请求头");
    auto body = request_json(request);
    if (!body || !body->is_object()) return reply_messages_error(response, 400, "invalid_request_error", "请求体不是 JSON 对象");
    auto model = string_member(*body, "model");
    if (!model || model->empty()) return reply_messages_error(response, 400, "invalid_request_error", "缺少 model");
    if (!body->contains("messages") || !(*body)["messages"].is_array())
      return reply_messages_error(response, 400, "invalid_request_error", "messages 必须是数组");
    bool const stream = body->value("stream", false);
    GatewayAnswer const answer = script && script->answer ? *script->answer : answer_request(*model, *body, (*body)["messages"]);
    std::optional<std::size_t> const drop_after = script ? script->drop_after_events : std::nullopt;
    std::string const id = "msg_" + random_hex(12);
    bool const has_text = !answer.tool_call || !answer.text.empty();
    std::string const tool_use_id = "toolu_" + random_hex(12);
    std::string const stop_reason = answer.tool_call ? "tool_use" : "end_turn";
    if (!stream) {
      Json content = Json::array();
      if (has_text) content.push_back(Json{{"type", "text"}, {"text", answer.text}});
      if (answer.tool_call)
        content.push_back(Json{{"type", "tool_use"}, {"id", tool_use_id}, {"name", answer.tool_call->name}, {"input", answer.tool_call->arguments}});
      return reply_json(response, 200,
                        Json{{"id", id}, {"type", "message"}, {"role", "assistant"}, {"model", *model},
                             {"content", content}, {"stop_reason", stop_reason}, {"stop_sequence", nullptr},
                             {"usage", {{"input_tokens", answer.input_tokens}, {"output_tokens", answer.output_tokens}}}});
    }
    std::vector<std::string> events;
    auto add = [&](std::string_view type, Json data) {
      data["type"] = type;
      events.push_back(sse_event(type, data));
    };
    add("message_start", {{"message", {{"id", id}, {"type", "message"}, {"role", "assistant"}, {"model", *model},
                                       {"content", Json::array()}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                                       {"usage", {{"input_tokens", answer.input_tokens}, {"output_tokens", 1}}}}}});
    std::size_t index = 0;
    if (has_text) {
      add("content_block_start", {{"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}});
      add("ping", Json::object());
      for (auto const& piece : stream_pieces(answer.text))
        add("content_block_delta", {{"index", index}, {"delta", {{"type", "text_delta"}, {"text", piece}}}});
      add("content_block_stop", {{"index", index}});
      ++index;
    }
    if (answer.tool_call) {
      add("content_block_start", {{"index", index}, {"content_block", {{"type", "tool_use"}, {"id", tool_use_id},
                                                                       {"name", answer.tool_call->name}, {"input", Json::object()}}}});
      for (auto const& piece : stream_pieces(to_compact_json(answer.tool_call->arguments)))
        add("content_block_delta", {{"index", index}, {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}});
      add("content_block_stop", {{"index", index}});
    }
    add("message_delta", {{"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                          {"usage", {{"output_tokens", answer.output_tokens}}}});
    add("message_stop", Json::object());
    stream_events(request, response, std::move(events), options_.stream_pause, drop_after);
  };

  // The Seedream images API: the picture as base64 at /data/0/b64_json.
  auto images = [this](Request const& request, Response& response) {
    auto const script = arrive(request);
    if (script && script->oversized_bytes > 0) {
      auto remaining = std::make_shared<std::size_t>(script->oversized_bytes);
      response.set_chunked_content_provider("application/json", [remaining](std::size_t, httplib::DataSink& sink) {
        if (*remaining == 0) {
          sink.done();
          return true;
        }
        std::string const piece(std::min<std::size_t>(*remaining, 1 << 20), ' ');
        *remaining -= piece.size();
        return sink.write(piece.data(), piece.size());
      });
      return;
    }
    auto send = [&](int status, std::string body) {
      response.status = status;
      if (script && script->chunked) {
        auto shared = std::make_shared<std::string>(std::move(body));
        auto offset = std::make_shared<std::size_t>(0);
        response.set_chunked_content_provider("application/json", [shared, offset](std::size_t, httplib::DataSink& sink) {
          if (*offset >= shared->size()) {
            sink.done();
            return true;
          }
          std::size_t const length = std::min<std::size_t>(shared->size() - *offset, 64 * 1024);
          bool const written = sink.write(shared->data() + *offset, length);
          *offset += length;
          return written;
        });
      } else {
        response.set_content(std::move(body), "application/json");
      }
    };
    auto error = [&](int status, std::string_view type, std::string_view message) {
      send(status, to_compact_json(Json{{"error", {{"code", type}, {"message", message}, {"type", type}}}}));
    };
    if (script) {
      if (script->pause_before_head.count() > 0) std::this_thread::sleep_for(script->pause_before_head);
      if (script->drop_before_head) {
        shut_down_connection(request);
        response.status = 500;
        return;
      }
      if (script->status != 0) {
        if (script->body) return send(script->status, *script->body);
        return error(script->status, "gateway_fault", script->message);
      }
    }
    auto key = api_key(request);
    if (!key || !accounts_.accepts_model_api_key(*key)) return error(401, "invalid_api_key", "API Key 无效或已停用");
    auto body = request_json(request);
    if (!body || !body->is_object()) return error(400, "invalid_request_error", "请求体不是 JSON 对象");
    auto prompt = string_member(*body, "prompt");
    if (!prompt || prompt->empty()) return error(400, "invalid_request_error", "缺少 prompt");
    if (!string_member(*body, "model")) return error(400, "invalid_request_error", "缺少 model");
    DevPicture const picture = draw_dev_picture(*prompt);
    std::string const bytes = prompt_asks_for_jpeg(*prompt) ? encode_dev_jpeg(picture) : encode_dev_png(picture);
    auto const created = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    send(200, to_compact_json(Json{{"created", created},
                                   {"data", Json::array({Json{{"b64_json", base64_encode(bytes)},
                                                              {"size", fmt::format("{}x{}", picture.width, picture.height)}}})},
                                   {"model", body->value("model", "")},
                                   {"usage", {{"generated_images", 1}}}}));
  };
  server.Post(base_path + "/images/generations", images);

  // The program forms "<base>/responses", and "<base>/messages" when the base ends in "/v1", else
  // "<base>/v1/messages"; the gateway answers every form that a base on this origin can produce.
  server.Post(base_path + "/responses", responses);
  if (base_path != "") server.Post("/responses", responses);
  server.Post("/v1/messages", messages);
  if (base_path != "/v1" && base_path != "") server.Post(base_path + "/v1/messages", messages);
}

}  // namespace orv::dev_services
