#pragma once

#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace orv::dev_services {

class AccountService;

struct CommunityServiceOptions {
  std::string base_url;  // this service's own origin, for the addresses of uploaded images
};

// The stand-in of the community service: posts, replies, likes and image uploads, in memory. It accepts the
// account service's access tokens; reading works without one.
class CommunityService {
 public:
  CommunityService(CommunityServiceOptions options, AccountService const& accounts);
  ~CommunityService();

  void register_routes(httplib::Server& server);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace orv::dev_services
