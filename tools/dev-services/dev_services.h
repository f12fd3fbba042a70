#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>

#include "support/result.h"
#include "tools/dev-services/account_service.h"

namespace orv::dev_services {

class ModelGateway;
class GithubService;
class ArkService;
class ObjectStore;

struct DevServicesOptions {
  // 0: each service on a free port of its own (tests). Otherwise the account service listens on this port,
  // the community service on the next, the model gateway on the one after, then the GitHub user endpoint, the
  // Ark API and the object store (HTTPS, with a CA made at start).
  int first_port = 0;
  // Where the object store's throw-away CA certificate is written; not written when empty.
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds stream_pause{40};
  std::chrono::seconds access_token_lifetime{3600};
  Clock now;  // the system clock when empty
  // Called for every answered request with method, path (never the query) and status; empty: silent.
  std::function<void(std::string const&, std::string const&, int)> log;
};

// The local stand-ins of the remote services, each an HTTP server on 127.0.0.1 with its own thread. They
// speak the wire formats of the real services; all state lives in memory and ends with the object.
class DevServices {
 public:
  static Result<std::unique_ptr<DevServices>> start(DevServicesOptions options);
  ~DevServices();
  DevServices(DevServices const&) = delete;
  DevServices& operator=(DevServices const&) = delete;

  // "http://127.0.0.1:<port>", without a trailing "/".
  std::string const& account_base_url() const;
  std::string const& community_base_url() const;
  // "http://127.0.0.1:<port>/v1": the address that logins hand out as `modelBaseUrl`.
  std::string const& model_gateway_base_url() const;

  // "http://127.0.0.1:<port>/user": the GitHub REST API user endpoint stand-in.
  std::string const& github_user_endpoint() const;

  AccountService& accounts();
  ModelGateway& model_gateway();
  GithubService& github();
  // "http://127.0.0.1:<port>/api/v3": the Ark API stand-in.
  std::string const& ark_base_url() const;
  ArkService& ark();
  // "<bucket>:443:127.0.0.1:<port>": how a client reaches the object store while signing for the bucket.
  std::string const& object_store_connect_to() const;
  std::string const& object_store_ca_pem() const;
  ObjectStore& object_store();

  // Stops the servers and joins their threads; also done by the destructor.
  void stop();

  struct Impl;

 private:
  explicit DevServices(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv::dev_services
