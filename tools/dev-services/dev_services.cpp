/*
 * Runs the local services in one process, on six loopback listeners with a thread each. Starting
 * goes in a fixed order: make the TLS material, bind all ports, derive the addresses, build the
 * services, register their routes and only then start the threads. Impl owns all of it, and its
 * stop function ends the listeners one after another. The position in the listener array ties a
 * service to its port.
 */
#include "tools/dev-services/dev_services.h"

#include <sys/socket.h>

#include <array>
#include <thread>

#include <httplib.h>

#include "tools/dev-services/ark_service.h"
#include "tools/dev-services/community_service.h"
#include "tools/dev-services/github_service.h"
#include "tools/dev-services/http_helpers.h"
#include "tools/dev-services/model_gateway.h"
#include "tools/dev-services/object_store.h"
#include "support/files.h"
#include "tools/dev-services/skill_market_service.h"

namespace orv::dev_services {

namespace {

constexpr char kLoopbackHost[] = "127.0.0.1";
// Community uploads are up to 8 MiB; leave room for the rest of the request.
constexpr std::size_t kMaxRequestBytes = 16 * 1024 * 1024;

// The server sits behind a pointer so that it can be exchanged for an HTTPS one before binding,
// and so that its thread can keep a fixed address.
struct Listener {
  std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>();
  std::thread thread;
  int port = 0;
};

}  // namespace

// Members are destroyed from the last to the first: the services go before accounts, to which
// several hold references, and the listeners go after them. The threads must therefore be joined
// by stop() before an Impl that was started is destroyed.
struct DevServices::Impl {
  // Listeners: account service, community service, model gateway, GitHub user endpoint, Ark API, object store
  // (HTTPS).
  std::array<Listener, 6> listeners;
  std::shared_ptr<DevTlsMaterial> tls;
  std::unique_ptr<ObjectStore> store;
  std::string object_store_connect_to;
  std::string account_base_url;
  std::string community_base_url;
  std::string model_gateway_base_url;
  std::string github_user_endpoint;
  std::string ark_base_url;
  std::unique_ptr<AccountService> accounts;
  std::unique_ptr<CommunityService> community;
  std::unique_ptr<ModelGateway> gateway;
  std::unique_ptr<GithubService> github;
  std::unique_ptr<ArkService> ark;
  std::unique_ptr<SkillMarketService> skill_market;
  bool stopped = false;

  // Later calls return at once, so an explicit stop followed by the destructor is fine. For each
  // listener the order is: stop accepting, cut the open connections, then join.
  void stop() {
    if (stopped) return;
    stopped = true;
    for (auto& listener : listeners) {
      listener.server->stop();
      // Workers would wait out the idle keep-alive connections of clients that outlive the services.
      for_each_socket(listener.port, SocketKind::Connected, [](int fd, int) { shutdown(fd, SHUT_RDWR); });
      // A listener whose thread was never started has nothing to join.
      if (listener.thread.joinable()) listener.thread.join();
    }
  }
};

Result<std::unique_ptr<DevServices>> DevServices::start(DevServicesOptions options) {
  auto impl = std::make_unique<Impl>();
  auto tls = DevTlsMaterial::create(kDevObjectStoreBucket);
  if (!tls) return fail(std::move(tls.error()));
  impl->tls = std::move(*tls);
  // Replaced before the loop below binds it, since the port belongs to the server object. Index 5
  // is the object store, the only one that speaks HTTPS.
  impl->listeners[5].server = impl->tls->make_server();
  if (options.ca_file) {
    // Public: the certificate of the throw-away CA, for the clients of this run.
    if (auto written = write_file_atomic(*options.ca_file, impl->tls->ca_pem()); !written)
      return fail("cannot write the dev CA file: " + written.error());
  }
  // Ports are bound first, since every service hands out the others' addresses.
  for (std::size_t i = 0; i < impl->listeners.size(); ++i) {
    // A failure in this loop can simply return: no thread runs yet, and dropping impl releases the
    // ports bound so far.
    Listener& listener = impl->listeners[i];
    if (options.first_port == 0) {
      listener.port = listener.server->bind_to_any_port(kLoopbackHost);
      if (listener.port <= 0) return fail("no free loopback port");
    } else {
      // With first_port 9000 the account service gets 9000 and the object store 9005.
      listener.port = options.first_port + static_cast<int>(i);
      if (!listener.server->bind_to_port(kLoopbackHost, listener.port))
        return fail("cannot listen on " + std::string(kLoopbackHost) + ":" + std::to_string(listener.port) +
                    " (is another copy running?)");
    }
    // cpp-httplib listens with a backlog of 5: a burst of parallel clients would wait for SYN retries.
    for_each_socket(listener.port, SocketKind::Listening, [](int fd, int) { listen(fd, SOMAXCONN); });
    listener.server->set_payload_max_length(kMaxRequestBytes);
    if (options.log) {
      // The callback is copied into the logger because options ends with this function, while the
      // servers go on logging.
      listener.server->set_logger([log = options.log](httplib::Request const& request, httplib::Response const& response) {
        log(request.method, request.path, response.status);
      });
    }
  }
  auto base = [](int port) { return "http://" + std::string(kLoopbackHost) + ":" + std::to_string(port); };
  // These indices must agree with the ones used for register_routes below, or clients would be
  // sent to the wrong service.
  impl->account_base_url = base(impl->listeners[0].port);
  impl->community_base_url = base(impl->listeners[1].port);
  impl->model_gateway_base_url = base(impl->listeners[2].port) + "/v1";
  impl->github_user_endpoint = base(impl->listeners[3].port) + "/user";
  impl->ark_base_url = base(impl->listeners[4].port) + "/api/v3";
  impl->object_store_connect_to =
      std::string(kDevObjectStoreBucket) + ":443:" + kLoopbackHost + ":" + std::to_string(impl->listeners[5].port);

  // Built first, because the community service, the gateway and the skill market take a reference
  // to it.
  impl->accounts = std::make_unique<AccountService>(AccountServiceOptions{
      impl->account_base_url, impl->model_gateway_base_url, options.access_token_lifetime, options.now});
  impl->community = std::make_unique<CommunityService>(CommunityServiceOptions{impl->community_base_url}, *impl->accounts);
  impl->gateway = std::make_unique<ModelGateway>(ModelGatewayOptions{impl->model_gateway_base_url, options.stream_pause},
                                                 *impl->accounts);
  impl->ark = std::make_unique<ArkService>(ArkServiceOptions{.base_url = impl->ark_base_url});
  impl->skill_market = std::make_unique<SkillMarketService>(*impl->accounts, demo_skills_dir());
  impl->accounts->register_routes(*impl->listeners[0].server);
  // Shares the account service's listener and so has no address of its own. Its routes come
  // second, so an account route wins where both match.
  impl->skill_market->register_routes(*impl->listeners[0].server);
  impl->community->register_routes(*impl->listeners[1].server);
  impl->gateway->register_routes(*impl->listeners[2].server);
  impl->github = std::make_unique<GithubService>();
  impl->github->register_routes(*impl->listeners[3].server);
  impl->ark->register_routes(*impl->listeners[4].server);
  impl->store = std::make_unique<ObjectStore>();
  impl->store->register_routes(*impl->listeners[5].server);

  // Starts only now because httplib reads its route tables without a lock; a route added later
  // would race with requests.
  for (auto& listener : impl->listeners) {
    listener.thread = std::thread([server = listener.server.get()] { server->listen_after_bind(); });
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits until the server runs, since httplib's stop() has no effect on one that does not run
    // yet, and an early stop would then hang in join.
    while (!listener.server->is_running() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Uses new because the constructor is private and make_unique cannot call it.
  return std::unique_ptr<DevServices>(new DevServices(std::move(impl)));
}

DevServices::DevServices(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Joins the threads while the services they use still exist.
DevServices::~DevServices() { stop(); }

// The references returned by these accessors stay valid as long as the DevServices object, even
// after stop().
std::string const& DevServices::account_base_url() const { return impl_->account_base_url; }
std::string const& DevServices::community_base_url() const { return impl_->community_base_url; }
std::string const& DevServices::model_gateway_base_url() const { return impl_->model_gateway_base_url; }
AccountService& DevServices::accounts() { return *impl_->accounts; }
ModelGateway& DevServices::model_gateway() { return *impl_->gateway; }
std::string const& DevServices::github_user_endpoint() const { return impl_->github_user_endpoint; }
GithubService& DevServices::github() { return *impl_->github; }
std::string const& DevServices::ark_base_url() const { return impl_->ark_base_url; }
ArkService& DevServices::ark() { return *impl_->ark; }
std::string const& DevServices::object_store_connect_to() const { return impl_->object_store_connect_to; }
std::string const& DevServices::object_store_ca_pem() const { return impl_->tls->ca_pem(); }
ObjectStore& DevServices::object_store() { return *impl_->store; }

// Ends the network side only; the service objects and what they hold remain until destruction.
void DevServices::stop() { impl_->stop(); }

}  // namespace orv::dev_services
