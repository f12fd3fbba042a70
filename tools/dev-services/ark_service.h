#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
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

// The Ark key and endpoint ids the dev builds are configured with (cmake/BuildSettings.cmake gives the same).
inline constexpr char kDevArkApiKey[] = "ark-dev-key-0001";
inline constexpr std::string_view kDevArkImageEndpoints[] = {"ep-20260101000000-img01", "ep-20260101000000-img02"};
inline constexpr std::string_view kDevArkVideoEndpoints[] = {"ep-20260101000000-vid01", "ep-20260101000000-vid02",
                                                              "ep-20260101000000-vid03", "ep-20260101000000-vid04"};

struct ArkServiceOptions {
  std::string base_url;  // "http://127.0.0.1:<port>/api/v3"
  std::string api_key = kDevArkApiKey;
  std::vector<std::string> endpoints;  // every endpoint id the service knows; empty: the dev ones
};

// How the service answers one request instead of its usual way; used up one per request.
struct ArkScript {
  std::chrono::milliseconds pause_before_head{0};
  bool drop_before_head = false;
  int status = 0;                   // not 0: answer this status with `body`, or an error object with `message`
  std::optional<std::string> body;  // with `status`: the raw body
  std::string message = "模拟的方舟故障";
  std::size_t padded_body_bytes = 0;  // not 0: a 200 answer of this many bytes (a valid reply padded with spaces)
};

struct RecordedArkRequest {
  std::string method;
  std::string path;
  HttpHeaders headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const { return find_http_header(headers, name); }
  Result<Json> json() const { return parse_json(body); }
};

// One content generation task of the stand-in.
struct DevVideoTask {
  std::string model;
  std::string status = "queued";
  int queries = 0;
};

// The stand-in of the Volcengine Ark API.
// - Image generation: POST "<base>/images/generations" with a known endpoint id as `model` answers a data URL
//   of a PNG drawn from the prompt at "/data/0/url".
// - Content generation tasks: POST "<base>/contents/generations/tasks" (a known endpoint id, a text item
//   first) answers a new task id; each GET of "<base>/contents/generations/tasks/<id>" reads the task one
//   step further, "queued", "running", then "succeeded" with `content.video_url` pointing at a short WebM
//   served by the stand-in itself ("/dev/videos/<id>.webm"); DELETE marks an unfinished task "cancelled".
class ArkService {
 public:
  explicit ArkService(ArkServiceOptions options);

  void register_routes(httplib::Server& server);

  void script(ArkScript script);
  std::vector<RecordedArkRequest> requests() const;

 private:
  std::optional<ArkScript> arrive(httplib::Request const& request);
  void register_task_routes(httplib::Server& server, std::string const& base_path);


  ArkServiceOptions options_;
  mutable std::mutex mutex_;
  std::deque<ArkScript> scripts_;
  std::vector<RecordedArkRequest> requests_;
  std::map<std::string, DevVideoTask> tasks_;
  int next_task_ = 1;
};

}  // namespace orv::dev_services
