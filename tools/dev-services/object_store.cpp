#include "tools/dev-services/object_store.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <httplib.h>

#include "support/crypto.h"
#include "support/hex.h"

namespace orv::dev_services {

struct DevTlsMaterial::Keys {
  EVP_PKEY* ca_key = nullptr;
  X509* ca_cert = nullptr;
  EVP_PKEY* server_key = nullptr;
  X509* server_cert = nullptr;
  ~Keys() {
    EVP_PKEY_free(ca_key);
    X509_free(ca_cert);
    EVP_PKEY_free(server_key);
    X509_free(server_cert);
  }
};

namespace {

bool add_extension(X509* cert, X509* issuer, int nid, char const* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  bool const added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

X509* make_certificate(EVP_PKEY* key, char const* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

}  // namespace

DevTlsMaterial::~DevTlsMaterial() = default;

Result<std::shared_ptr<DevTlsMaterial>> DevTlsMaterial::create(std::string const& host) {
  std::shared_ptr<DevTlsMaterial> material(new DevTlsMaterial());
  material->keys_ = std::make_unique<Keys>();
  Keys& keys = *material->keys_;
  keys.ca_key = EVP_EC_gen("P-256");
  keys.server_key = EVP_EC_gen("P-256");
  if (keys.ca_key == nullptr || keys.server_key == nullptr) return fail("cannot make the dev TLS keys");

  keys.ca_cert = make_certificate(keys.ca_key, "Orvendale dev services CA", nullptr, nullptr, 1);
  if (!add_extension(keys.ca_cert, keys.ca_cert, NID_basic_constraints, "critical,CA:TRUE") ||
      !add_extension(keys.ca_cert, keys.ca_cert, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_extension(keys.ca_cert, keys.ca_cert, NID_subject_key_identifier, "hash") ||
      X509_sign(keys.ca_cert, keys.ca_key, EVP_sha256()) == 0) {
    return fail("cannot make the dev CA certificate");
  }
  keys.server_cert = make_certificate(keys.server_key, host.c_str(), keys.ca_cert, keys.ca_key, 2);
  std::string const names = "DNS:" + host;
  if (!add_extension(keys.server_cert, keys.ca_cert, NID_basic_constraints, "critical,CA:FALSE") ||
      !add_extension(keys.server_cert, keys.ca_cert, NID_subject_alt_name, names.c_str()) ||
      !add_extension(keys.server_cert, keys.ca_cert, NID_ext_key_usage, "serverAuth") ||
      !add_extension(keys.server_cert, keys.ca_cert, NID_authority_key_identifier, "keyid:always") ||
      X509_sign(keys.server_cert, keys.ca_key, EVP_sha256()) == 0) {
    return fail("cannot make the dev server certificate");
  }
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, keys.ca_cert);
  char* data = nullptr;
  long const length = BIO_get_mem_data(bio, &data);
  material->ca_pem_.assign(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return material;
}

std::unique_ptr<httplib::Server> DevTlsMaterial::make_server() const {
  return std::make_unique<httplib::SSLServer>(keys_->server_cert, keys_->server_key);
}

void ObjectStore::script_status(int status) {
  std::lock_guard lock(mutex_);
  scripted_.push_back(status);
}

std::vector<RecordedStoreRequest> ObjectStore::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::optional<StoredObject> ObjectStore::object(std::string const& path) const {
  std::lock_guard lock(mutex_);
  auto const found = objects_.find(path);
  if (found == objects_.end()) return std::nullopt;
  return found->second;
}

std::size_t ObjectStore::object_count() const {
  std::lock_guard lock(mutex_);
  return objects_.size();
}

void ObjectStore::register_routes(httplib::Server& server) {
  using httplib::Request;
  using httplib::Response;
  server.Put(R"(/.+)", [this](Request const& request, Response& response) {
    RecordedStoreRequest recorded{"PUT", request.path, {}, request.body, 0};
    for (auto const& [name, value] : request.headers) {
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      recorded.headers.emplace_back(name, value);
    }
    auto const header = [&](char const* name) { return request.get_header_value(name); };
    std::string const digest = hex_lower(sha256(request.body));
    int status = 200;
    if (header("Host") != bucket_ || !header("Authorization").starts_with("TOS4-HMAC-SHA256 Credential=") ||
        header("Authorization").find(", SignedHeaders=host;x-tos-content-sha256;x-tos-date, Signature=") == std::string::npos ||
        header("Content-Type").empty() || header("x-tos-content-sha256") != digest || header("x-tos-date").size() != 16) {
      status = 400;
    }
    std::lock_guard lock(mutex_);
    if (status == 200 && !scripted_.empty()) {
      status = scripted_.front();
      scripted_.erase(scripted_.begin());
    }
    recorded.status = status;
    if (status >= 200 && status <= 299) objects_[request.path] = StoredObject{header("Content-Type"), request.body};
    requests_.push_back(std::move(recorded));
    response.status = status;
    if (status == 400) response.set_content(R"({"Code":"InvalidRequest","Message":"signed headers missing or wrong"})", "application/json");
  });
  server.Get(R"(/.+)", [this](Request const& request, Response& response) {
    std::lock_guard lock(mutex_);
    auto const found = objects_.find(request.path);
    if (found == objects_.end()) {
      response.status = 404;
      return;
    }
    response.set_content(found->second.bytes, found->second.content_type);
  });
}

}  // namespace orv::dev_services
