#pragma once

#include <cstdint>
#include <functional>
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
struct Request;
}

namespace orv::dev_services {

// The bucket host the dev builds sign for (a reserved name: only CONNECT_TO reaches it).
inline constexpr char kDevObjectStoreBucket[] = "orvendale-dev-bucket.tos.invalid";
// The key pair a dev build signs with (its default service credentials, cmake/BuildSettings.cmake).
inline constexpr char kDevObjectStoreAccessKeyId[] = "AKLTdevaccesskey0000000000000000000000000000000";
inline constexpr char kDevObjectStoreSecretKey[] = "ZGV2LXNlY3JldC1rZXktZm9yLXRoZS1sb2NhbC1vYmplY3Qtc3RvcmUtMDA=";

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

// The stand-in of the object store. It checks requests as the service does, from what arrived on the wire:
// a PUT carries an Authorization of the version 4 form ("TOS4-HMAC-SHA256 Credential=<key>/<date>/cn-shanghai/
// tos/request, SignedHeaders=..., Signature=...") whose signature, recomputed over the canonical request
// with the secret of a known key, matches; x-tos-content-sha256 equal to the body's digest, x-tos-date within
// 15 minutes of now, Content-Type, and Host exactly the bucket. A GET is a presigned link: the X-Tos-* query
// with a matching signature over "host" and UNSIGNED-PAYLOAD, not yet expired (at most 7 days). Refusals
// answer 403 (a signature, key or time that does not match) or 400 (a request of the wrong shape) with the
// service's JSON error. Objects are kept in memory.
class ObjectStore {
 public:
  // `now`: seconds since 1970 for the time checks (the system clock when empty).
  explicit ObjectStore(std::string bucket = kDevObjectStoreBucket, std::function<std::int64_t()> now = {});

  void register_routes(httplib::Server& server);
  // Accepts signatures made with this key pair (the dev build's own pair is known from the start).
  void add_key(std::string access_key_id, std::string secret);

  // Test hooks: the next PUTs answer these statuses instead (used up one per PUT).
  void script_status(int status);
  std::vector<RecordedStoreRequest> requests() const;
  std::optional<StoredObject> object(std::string const& path) const;
  std::size_t object_count() const;

 private:
  // Empty when the request is signed as the service wants it; otherwise the status and the error code.
  std::optional<std::pair<int, std::string>> refuse_put(httplib::Request const& request) const;
  std::optional<std::pair<int, std::string>> refuse_get(httplib::Request const& request) const;

  std::string bucket_;
  std::function<std::int64_t()> now_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> keys_;  // access key id -> secret
  std::vector<int> scripted_;
  std::vector<RecordedStoreRequest> requests_;
  std::map<std::string, StoredObject> objects_;
};

}  // namespace orv::dev_services
