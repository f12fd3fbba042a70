#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orv {

class AppHandle;

struct SchemeRequest {
  std::string method;                          // "GET", "HEAD", ...
  std::string uri;                             // the whole address ("orvenvideo://localhost/<token>")
  std::string path;                            // its path, with the leading slash
  std::map<std::string, std::string> headers;  // names in lower case
};

struct SchemeResponse;

// Finishes one request later; callable from any thread, exactly once.
using SchemeResponder = std::function<void(SchemeResponse response)>;

// One complete answer. `Content-Type` goes into the headers too, so that scripts see it; an empty content
// type sends none.
struct SchemeResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::map<std::string, std::string> headers;
  std::string body;
  // Sent after `headers`, in this order.
  std::vector<std::pair<std::string, std::string>> ordered_headers;
  // When set, the rest of this response is ignored: the host hands this a responder and finishes the request
  // when it is called (slow work goes to another thread instead of holding the main thread).
  std::function<void(SchemeResponder respond)> deferred;
};

// Called on the main thread for every request of its scheme; every problem becomes a response.
using SchemeHandler = std::function<SchemeResponse(AppHandle& app, SchemeRequest const& request)>;

inline SchemeResponse not_found_response() {
  SchemeResponse response;
  response.status = 404;
  response.body = "Not Found";
  return response;
}

}  // namespace orv
