#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_client.h"
#include "support/json.h"
#include "support/result.h"

namespace httplib {
class Server;
struct Request;
}

namespace orv::dev_services {

class AccountService;

struct ModelGatewayOptions {
  std::string base_url;  // this gateway's own base, e.g. "http://127.0.0.1:17862/v1"
  // Pause before each event of a stream after the first, so that text visibly arrives piece by piece.
  std::chrono::milliseconds stream_pause{40};
};

// What the gateway answers to one request: a short deterministic text that shows what it received, and for a
// request with the hosted web_search tool, the sources it cites.
struct GatewayAnswer {
  std::string text;
  struct Source {
    std::string url;
    std::string title;
  };
  std::vector<Source> sources;
  // Set: the answer is a call of this tool (with `text`, if any, said before it) instead of a plain text.
  struct ToolCall {
    std::string name;
    Json arguments = Json::object();
  };
  std::optional<ToolCall> tool_call;
  std::size_t input_tokens = 0;
  std::size_t output_tokens = 0;
};

// The text of the last user message of a Responses `input` or a Messages `messages` list ("" when none), and
// the number of images it carries.
struct LastUserMessage {
  std::string text;
  std::size_t images = 0;
};
LastUserMessage last_user_message(Json const& items);

// The file that a prompt asks to read: the word after "读取文件" or after "read" (a whole word), without
// the quotes or closing punctuation around it; empty when the prompt asks for none.
std::optional<std::string> requested_file(std::string_view prompt);

// The output of the tool call that a conversation ends with: a Responses `input` whose last item is a
// "function_call_output", or a Messages `messages` list whose last user message holds a "tool_result".
std::optional<std::string> trailing_tool_output(Json const& items);

// Whether a request offers a function tool of this name (both styles).
bool offers_tool(Json const& body, std::string_view name);

// The answer text cut into the pieces a stream sends, each a few characters long, never inside a character.
std::vector<std::string> stream_pieces(std::string_view text);

// How the gateway answers one request instead of its usual way, for trying out a client's retries and
// failure paths. Scripts are used up in the order they were added, one per request to a model route.
struct GatewayScript {
  // Wait this long before anything is sent (a slow gateway, or a client's time limit running out).
  std::chrono::milliseconds pause_before_head{0};
  // Close the connection without any answer.
  bool drop_before_head = false;
  // Not 0: answer this status with `body` instead of the model's answer.
  int status = 0;
  // With `status`: the raw body and its type; without one, the style's error object carrying `message`.
  std::optional<std::string> body;
  std::string content_type = "application/json; charset=utf-8";
  std::string message = "模拟的网关故障";
  // A streamed answer: close the connection after this many events.
  std::optional<std::size_t> drop_after_events;
  // The answer to give instead of the usual deterministic one.
  std::optional<GatewayAnswer> answer;
  // Image route: send the scripted body (or the usual picture reply) chunked, without a length.
  bool chunked = false;
  // Image route: answer 200 with a chunked body of this many bytes (a reply too large to hold).
  std::size_t oversized_bytes = 0;
};

// One request that reached a model route, as received.
struct RecordedModelRequest {
  std::string path;
  HttpHeaders headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const { return find_http_header(headers, name); }
  Result<Json> json() const { return parse_json(body); }
};

// The stand-in of the model gateway: the Responses style ("/responses") and the Messages style
// ("/v1/messages"), streamed (server-sent events) or whole, the Seedream images route ("/v1/images/generations":
// a PNG drawn from the prompt, a JPEG when the prompt asks for one), with the read-tool rule of `answer_request`. Requests need a model API key that the account
// service handed out.
class ModelGateway {
 public:
  ModelGateway(ModelGatewayOptions options, AccountService const& accounts);

  void register_routes(httplib::Server& server);

  GatewayAnswer answer_for(std::string const& model, LastUserMessage const& prompt, bool web_search,
                           std::size_t input_scalars) const;
  // The answer to a whole request: a conversation that ends with a tool's output gets a text that quotes it;
  // a prompt that asks to read a file ("读取文件 NAME", "read NAME") gets a call of the offered "read" tool
  // with {"path": NAME}; anything else the answer of `answer_for`.
  GatewayAnswer answer_request(std::string const& model, Json const& body, Json const& items) const;

  // Test hooks.
  void script(GatewayScript script);
  // Every request to a model route so far, in order of arrival (recorded before it is answered).
  std::vector<RecordedModelRequest> requests() const;
  // Waits until at least `count` requests arrived; false on timeout.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  // Records the request and takes the next script, if any.
  std::optional<GatewayScript> arrive(httplib::Request const& request);

  ModelGatewayOptions options_;
  AccountService const& accounts_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::deque<GatewayScript> scripts_;
  std::vector<RecordedModelRequest> requests_;
};

}  // namespace orv::dev_services
