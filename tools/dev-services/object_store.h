#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_client.h"
#include "support/result.h"

namespace httplib {
class Server;
}

namespace orv::dev_services {

// The bucket host the dev builds sign for (a reserved name: only CONNECT_TO reaches it).
inline constexpr char kDevObjectStoreBucket[] = "orvendale-dev-bucket.tos.invalid";

// A throw-away certificate authority made at start, and a server certificate it signed for one host name.
// Nothing of it is ever written except the CA certificate (public) when asked.
class DevTlsMaterial {
 public:
  static Result<std::shared_ptr<DevTlsMaterial>> create(std::string const& host);
  ~DevTlsMaterial();
  DevTlsMaterial(DevTlsMaterial const&) = delete;
  DevTlsMaterial& operator=(DevTlsMaterial const&) = delete;

  std::string const& ca_pem() const { return ca_pem_; }
  // A server on HTTPS with the host's certificate.
  std::unique_ptr<httplib::Server> make_server() const;

 private:
  DevTlsMaterial() = default;
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string ca_pem_;
};

struct StoredObject {
  std::string content_type;
  std::string bytes;
};

struct RecordedStoreRequest {
  std::string method;
  std::string path;
  HttpHeaders headers;
  std::string body;
  int status = 0;

  std::optional<std::string> header(std::string_view name) const { return find_http_header(headers, name); }
};

// The stand-in of the object store: PUT of an object with the four signed-request headers (Authorization of
// the signature's shape, Content-Type, x-tos-content-sha256 equal to the body's digest, x-tos-date of 16
// characters) and Host exactly the bucket; objects kept in memory; GET answers a stored object.
class ObjectStore {
 public:
  explicit ObjectStore(std::string bucket = kDevObjectStoreBucket) : bucket_(std::move(bucket)) {}

  void register_routes(httplib::Server& server);

  // Test hooks: the next PUTs answer these statuses instead (used up one per PUT).
  void script_status(int status);
  std::vector<RecordedStoreRequest> requests() const;
  std::optional<StoredObject> object(std::string const& path) const;
  std::size_t object_count() const;

 private:
  std::string bucket_;
  mutable std::mutex mutex_;
  std::vector<int> scripted_;
  std::vector<RecordedStoreRequest> requests_;
  std::map<std::string, StoredObject> objects_;
};

}  // namespace orv::dev_services
