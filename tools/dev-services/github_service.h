#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http_client.h"

namespace httplib {
class Server;
}

namespace orv::dev_services {

// The token the GitHub stand-in accepts (README): it answers {"login":"octo-demo","name":"演示用户"}.
inline constexpr char kDemoGithubToken[] = "ghp_orvendaleDemoToken0123456789abcdef";

// One scripted answer of the user endpoint, taken in order before the usual rule applies.
struct GithubScript {
  int status = 200;
  std::string body = R"({"login":"octo-demo","name":"演示用户"})";
  std::chrono::milliseconds delay{0};  // before the head
};

struct GithubRequest {
  std::string method;
  std::string path;
  HttpHeaders headers;
};

// The GitHub REST API user endpoint (`GET /user`) on loopback: the demo token answers the demo user, any
// other bearer token 401 with GitHub's error body.
class GithubService {
 public:
  void register_routes(httplib::Server& server);

  void script(GithubScript answer);
  std::vector<GithubRequest> requests() const;

 private:
  mutable std::mutex mutex_;
  std::deque<GithubScript> scripts_;
  std::vector<GithubRequest> requests_;
};

}  // namespace orv::dev_services
