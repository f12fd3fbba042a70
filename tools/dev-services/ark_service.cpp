/*
 * Answers image and video-task calls over HTTP from memory, and lets a caller script faults ahead
 * of time. The image and task handlers share one path: record the request and take the next
 * script, play that script, check the key, validate the body, then answer. The health and
 * video-file routes skip that path, so they neither use up scripts nor appear among the recorded
 * requests. Scripts, recordings and tasks share one mutex, because handlers may run on several
 * server threads at once.
 */
#include "tools/dev-services/ark_service.h"

#include <algorithm>
#include <thread>

#include <httplib.h>

#include "support/base64.h"
#include "tools/dev-services/dev_clip.h"
#include "tools/dev-services/dev_pictures.h"
#include "tools/dev-services/http_helpers.h"

namespace orv::dev_services {
namespace {

void reply_ark_error(httplib::Response& response, int status, std::string_view code, std::string_view message) {
  reply_json(response, status, Json{{"error", {{"code", code}, {"message", message}, {"param", ""}, {"type", code}}}});
}

// Plays a scripted answer. True when it answered (or dropped the connection) in place of the route.
bool play_script(std::optional<ArkScript> const& script, httplib::Request const& request, httplib::Response& response) {
  // The fields are tried in a fixed order: the pause applies first, a drop wins over any status,
  // and a status wins over the route. A script with only a pause of 200 ms therefore delays the
  // request and then lets the route answer normally.
  if (!script) return false;
  if (script->pause_before_head.count() > 0) std::this_thread::sleep_for(script->pause_before_head);
  if (script->drop_before_head) {
    shut_down_connection(request);
    response.status = 500;
    return true;
  }
  // Status 0 leaves the answer to the route, which is also where padding is applied.
  if (script->status == 0) return false;
  // The body goes out exactly as given, without being parsed, so a script can send malformed JSON;
  // the script's message is ignored in this case.
  if (script->body) {
    response.status = script->status;
    response.set_content(*script->body, "application/json");
  } else {
    reply_ark_error(response, script->status, "ServiceFault", script->message);
  }
  return true;
}

// On failure the 401 is already written, so the caller must return without touching the response.
// A missing key and a wrong key get the same answer.
bool authorised(httplib::Request const& request, httplib::Response& response, std::string const& api_key) {
  auto key = bearer_token(request);
  if (key && *key == api_key) return true;
  reply_ark_error(response, 401, "AuthenticationError", "The API key in the request is missing or invalid.");
  return false;
}

}  // namespace

ArkService::ArkService(ArkServiceOptions options) : options_(std::move(options)) {
  // Image and video ids go into one list that both POST routes check, so a caller who supplies its
  // own endpoints replaces both sets and must name every id it needs.
  if (options_.endpoints.empty()) {
    for (auto id : kDevArkImageEndpoints) options_.endpoints.emplace_back(id);
    for (auto id : kDevArkVideoEndpoints) options_.endpoints.emplace_back(id);
  }
}

void ArkService::script(ArkScript script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(script));
}

std::vector<RecordedArkRequest> ArkService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Runs before the key and body checks, so a request that is later refused is still recorded and
// still uses up a script.
std::optional<ArkScript> ArkService::arrive(httplib::Request const& request) {
  RecordedArkRequest recorded{request.method, request.path, {}, request.body};
  for (auto const& [name, value] : request.headers) {
    // cpp-httplib adds these entries to the headers itself; leaving them out keeps the recording
    // to what the client sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    recorded.headers.emplace_back(name, value);
  }
  // Recording and taking the script happen under one lock, so with scripts queued beforehand, the
  // first recorded request gets the first script even when requests arrive together.
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(recorded));
  if (scripts_.empty()) return std::nullopt;
  ArkScript next = std::move(scripts_.front());
  scripts_.pop_front();
  return next;
}

// The handlers keep a pointer to this object, so it must outlive the server's use of the routes.
void ArkService::register_routes(httplib::Server& server) {
  using httplib::Request;
  using httplib::Response;
  std::string const base_path = options_.base_url.substr(origin_of(options_.base_url).size());  // "/api/v3"

  server.Get("/dev/health", [](Request const&, Response& response) { reply_success(response, Json{{"service", "ark"}}); });

  server.Post(base_path + "/images/generations", [this](Request const& request, Response& response) {
    auto const script = arrive(request);
    if (play_script(script, request, response)) return;
    if (!authorised(request, response, options_.api_key)) return;
    auto body = request_json(request);
    if (!body || !body->is_object()) return reply_ark_error(response, 400, "InvalidParameter", "The request body is not a JSON object.");
    auto model = string_member(*body, "model");
    if (!model || std::ranges::find(options_.endpoints, *model) == options_.endpoints.end())
      return reply_ark_error(response, 404, "InvalidEndpointOrModel.NotFound", "The model or endpoint does not exist.");
    auto prompt = string_member(*body, "prompt");
    if (!prompt || prompt->empty()) return reply_ark_error(response, 400, "MissingParameter", "The prompt is missing.");
    DevPicture const picture = draw_dev_picture(*prompt);
    Json reply{{"created", 1767225600},
               {"data", Json::array({Json{{"size", std::to_string(picture.width) + "x" + std::to_string(picture.height)},
                                          {"url", "data:image/png;base64," + base64_encode(encode_dev_png(picture))}}})},
               {"model", *model},
               {"usage", {{"generated_images", 1}, {"output_tokens", 0}, {"total_tokens", 0}}}};
    std::string text = to_compact_json(reply);
    // Trailing spaces are legal JSON whitespace, so the reply still parses. The padding only ever
    // lengthens: a 500-byte reply with 2000 asked for becomes 2000 bytes, while 100 asked for
    // leaves it at 500.
    if (script && script->padded_body_bytes > text.size()) text.resize(script->padded_body_bytes, ' ');
    response.status = 200;
    response.set_content(std::move(text), "application/json");
  });
  register_task_routes(server, base_path);
}

void ArkService::register_task_routes(httplib::Server& server, std::string const& base_path) {
  using httplib::Request;
  using httplib::Response;
  std::string const tasks_path = base_path + "/contents/generations/tasks";
  std::string const origin = origin_of(options_.base_url);

  server.Post(tasks_path, [this](Request const& request, Response& response) {
    auto const script = arrive(request);
    if (play_script(script, request, response)) return;
    if (!authorised(request, response, options_.api_key)) return;
    auto body = request_json(request);
    if (!body || !body->is_object()) return reply_ark_error(response, 400, "InvalidParameter", "The request body is not a JSON object.");
    auto model = string_member(*body, "model");
    if (!model || std::ranges::find(options_.endpoints, *model) == options_.endpoints.end())
      return reply_ark_error(response, 404, "InvalidEndpointOrModel.NotFound", "The model or endpoint does not exist.");
    auto const content = body->find("content");
    // The order matters: the first item is read only once the content is known to be a non-empty
    // array, and its type only once that item is known to be an object.
    if (content == body->end() || !content->is_array() || content->empty() || !(*content)[0].is_object() ||
        (*content)[0].value("type", "") != "text")
      return reply_ark_error(response, 400, "MissingParameter", "The content must begin with a text item.");
    std::string id;
    {
      // Taking the number and storing the task under one lock keeps ids unique; the first is
      // "cgt-dev-1".
      std::lock_guard lock(mutex_);
      id = "cgt-dev-" + std::to_string(next_task_++);
      tasks_[id] = DevVideoTask{.model = *model};
    }
    reply_json(response, 200, Json{{"id", id}});
  });

  // "<tasks>/<id>": the id is whatever the client put there, so the stand-in sees what it really sent.
  std::string const task_pattern = tasks_path + "/([^/]+)";
  server.Get(task_pattern, [this, origin](Request const& request, Response& response) {
    auto const script = arrive(request);
    if (play_script(script, request, response)) return;
    if (!authorised(request, response, options_.api_key)) return;
    std::string const id = request.matches[1];
    // Held to the end of the handler, because the task is changed through a reference into the
    // map.
    std::lock_guard lock(mutex_);
    auto task = tasks_.find(id);
    if (task == tasks_.end()) return reply_ark_error(response, 404, "ResourceNotFound", "The task does not exist.");
    DevVideoTask& state = task->second;
    // Each query reads the task one step further until it is done.
    if (state.status == "queued" && state.queries > 0) {
      state.status = "running";
    } else if (state.status == "running") {
      state.status = "succeeded";
    }
    ++state.queries;
    Json reply{{"id", id}, {"model", state.model}, {"status", state.status}, {"created_at", 1767225600}};
    // Built on the bare origin, without the API base path, to match the video route below.
    if (state.status == "succeeded") reply["content"] = Json{{"video_url", origin + "/dev/videos/" + id + ".webm"}};
    reply_json(response, 200, reply);
  });

  server.Delete(task_pattern, [this](Request const& request, Response& response) {
    auto const script = arrive(request);
    if (play_script(script, request, response)) return;
    if (!authorised(request, response, options_.api_key)) return;
    std::string const id = request.matches[1];
    std::lock_guard lock(mutex_);
    auto task = tasks_.find(id);
    if (task == tasks_.end()) return reply_ark_error(response, 404, "ResourceNotFound", "The task does not exist.");
    // Only a succeeded task is refused; cancelling an already cancelled one answers 200 again.
    if (task->second.status == "succeeded")
      return reply_ark_error(response, 400, "InvalidAction.TaskFinished", "A finished task cannot be cancelled.");
    task->second.status = "cancelled";
    reply_json(response, 200, Json::object());
  });

  // Needs no API key, so the link can be fetched as it stands. Unknown, unfinished and cancelled
  // tasks all get a 404, and every finished task serves the same clip.
  server.Get("/dev/videos/([A-Za-z0-9_-]+)\\.webm", [this](Request const& request, Response& response) {
    std::string const id = request.matches[1];
    std::lock_guard lock(mutex_);
    auto task = tasks_.find(id);
    if (task == tasks_.end() || task->second.status != "succeeded") {
      response.status = 404;
      return;
    }
    auto const clip = dev_clip_webm();
    response.status = 200;
    response.set_content(std::string(reinterpret_cast<char const*>(clip.data()), clip.size()), "video/webm");
  });
}

}  // namespace orv::dev_services
