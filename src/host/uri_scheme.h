#pragma once

#include <functional>
#include <map>
#include <string>

namespace orv {

class AppHandle;

struct SchemeRequest {
  std::string method;                          // "GET", "HEAD", ...
  std::string uri;                             // the whole address ("orvenvideo://localhost/<token>")
  std::string path;                            // its path, with the leading slash
  std::map<std::string, std::string> headers;  // names in lower case
};

// One complete answer. `Content-Type` goes into the headers too, so that scripts see it.
struct SchemeResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::map<std::string, std::string> headers;
  std::string body;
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
