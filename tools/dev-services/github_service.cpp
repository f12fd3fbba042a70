#include "tools/dev-services/github_service.h"

#include <thread>

#include <httplib.h>

#include "tools/dev-services/http_helpers.h"

namespace orv::dev_services {

void GithubService::register_routes(httplib::Server& server) {
  server.Get("/user", [this](httplib::Request const& request, httplib::Response& response) {
    std::optional<GithubScript> scripted;
    {
      std::lock_guard lock(mutex_);
      GithubRequest seen{request.method, request.path, {}};
      for (auto const& [name, value] : request.headers) seen.headers.emplace_back(name, value);
      requests_.push_back(std::move(seen));
      if (!scripts_.empty()) {
        scripted = std::move(scripts_.front());
        scripts_.pop_front();
      }
    }
    if (scripted) {
      if (scripted->delay.count() > 0) std::this_thread::sleep_for(scripted->delay);
      response.status = scripted->status;
      response.set_content(scripted->body, "application/json; charset=utf-8");
      return;
    }
    if (bearer_token(request) == std::string(kDemoGithubToken)) {
      response.status = 200;
      response.set_content(GithubScript{}.body, "application/json; charset=utf-8");
      return;
    }
    response.status = 401;
    response.set_content(
        R"({"message":"Bad credentials","documentation_url":"https://docs.github.com/rest","status":"401"})",
        "application/json; charset=utf-8");
  });
}

void GithubService::script(GithubScript answer) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(answer));
}

std::vector<GithubRequest> GithubService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace orv::dev_services
