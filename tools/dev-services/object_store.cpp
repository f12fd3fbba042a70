/*
 * Makes a short-lived certificate authority and a server certificate for HTTPS, and runs an
 * in-memory object store that accepts a PUT or GET only when its TOS4-HMAC-SHA256 signature checks
 * out. The free functions rebuild the canonical request from the raw target and headers, derive
 * the signing key and compare signatures. `refuse_put` reads the signature from the Authorization
 * header, `refuse_get` from the query, and both return an empty `Refusal` to accept. The route
 * handlers call them before taking `mutex_`, because they lock it themselves to look up the key.
 * Objects, keys, scripted statuses and recorded requests share that mutex.
 */
#include "tools/dev-services/object_store.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <openssl/crypto.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <httplib.h>

#include "support/crypto.h"
#include "support/form_urlencoded.h"
#include "support/hex.h"

namespace orv::dev_services {

// Owns the four OpenSSL objects. They start as null and the OpenSSL free functions ignore null, so
// a `create` that stops halfway still releases exactly what it had made.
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

// Builds one extension from OpenSSL's text syntax and appends it to `cert`. The context names
// issuer and subject because values such as "hash" and "keyid:always" are computed from those
// certificates. False means that the value could not be built or added.
bool add_extension(X509* cert, X509* issuer, int nid, char const* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  bool const added = X509_add_ext(cert, extension, -1) == 1;
  // X509_add_ext stores its own copy, so the extension made here has to be freed whether or not
  // the call succeeded.
  X509_EXTENSION_free(extension);
  return added;
}

// Returns an unsigned certificate that the caller owns. A null `issuer` makes it name itself as
// issuer, as a root does. Extensions must be added before signing, since the signature covers
// them.
X509* make_certificate(EVP_PKEY* key, char const* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  // X.509 versions count from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour in the past keeps the certificate valid for a client whose clock runs
  // slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

}  // namespace

// Defaulted here and not in the header, because destroying `keys_` needs the complete `Keys` type.
DevTlsMaterial::~DevTlsMaterial() = default;

// Makes the keys, then the self-signed CA, then the server certificate signed by the CA key, and
// last the CA's PEM text. Each failure returns early, and `material` then frees whatever `keys_`
// already holds.
Result<std::shared_ptr<DevTlsMaterial>> DevTlsMaterial::create(std::string const& host) {
  std::shared_ptr<DevTlsMaterial> material(new DevTlsMaterial());
  material->keys_ = std::make_unique<Keys>();
  Keys& keys = *material->keys_;
  keys.ca_key = EVP_EC_gen("P-256");
  keys.server_key = EVP_EC_gen("P-256");
  if (keys.ca_key == nullptr || keys.server_key == nullptr) return fail("cannot make the dev TLS keys");

  keys.ca_cert = make_certificate(keys.ca_key, "Orvendale dev services CA", nullptr, nullptr, 1);
  // The subject key identifier has to be on the CA before the server certificate is made:
  // "keyid:always" below copies it from the issuer and fails without it. Signing comes last in the
  // chain, so the signature covers the three extensions.
  if (!add_extension(keys.ca_cert, keys.ca_cert, NID_basic_constraints, "critical,CA:TRUE") ||
      !add_extension(keys.ca_cert, keys.ca_cert, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_extension(keys.ca_cert, keys.ca_cert, NID_subject_key_identifier, "hash") ||
      X509_sign(keys.ca_cert, keys.ca_key, EVP_sha256()) == 0) {
    return fail("cannot make the dev CA certificate");
  }
  keys.server_cert = make_certificate(keys.server_key, host.c_str(), keys.ca_cert, keys.ca_key, 2);
  // TLS clients match the host against the subject alternative name, so the host is repeated here
  // besides the common name.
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
  // `data` points into the BIO's own buffer, so the text must be copied out before BIO_free.
  material->ca_pem_.assign(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return material;
}

// Every server made from one material presents the same certificate, so a client that accepts
// `ca_pem_` can connect to each of them.
std::unique_ptr<httplib::Server> DevTlsMaterial::make_server() const {
  return std::make_unique<httplib::SSLServer>(keys_->server_cert, keys_->server_key);
}

namespace {

constexpr std::string_view kAlgorithm = "TOS4-HMAC-SHA256";
// Must stay in step with the parts hashed into the key in `expected_signature`; `split_credential`
// also relies on the leading slash.
constexpr std::string_view kScopeTail = "/cn-shanghai/tos/request";
constexpr std::int64_t kMaxClockSkewSeconds = 15 * 60;
constexpr std::uint64_t kMaxPresignedSeconds = 7 * 24 * 3600;

using Refusal = std::optional<std::pair<int, std::string>>;

// A refusal is an HTTP status with an error code; an empty `Refusal` means that the request is
// accepted.
Refusal refuse(int status, std::string code) { return std::pair<int, std::string>{status, std::move(code)}; }

// RFC 3986 unreserved bytes stay, every other byte becomes "%XX" (upper-case hex), "/" included.
std::string uri_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : bytes) {
    // A plain char may be negative for bytes above 0x7F, which would break both isalnum and the
    // table index below. As an example, "/" is 0x2F, so the two nibbles 2 and 15 give "%2F".
    auto const c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The path as the service canonicalises it: each "/"-separated piece of the decoded path encoded again.
std::string canonical_path(std::string_view raw_path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    auto const slash = raw_path.find('/', start);
    // Splitting happens before decoding, so an encoded slash stays part of its piece: "/a%2Fb"
    // decodes to the pieces "" and "a/b" and comes out as "/a%2Fb" again, not as "/a/b".
    out += uri_encode(percent_decode(raw_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The raw query's pairs, decoded.
QueryPairs query_pairs(std::string_view query) {
  QueryPairs pairs;
  std::size_t start = 0;
  // `<=` lets a trailing "&" yield one more, empty pair, while an empty query yields none. "a=1&b"
  // gives ("a", "1") and ("b", ""), since a name without "=" gets an empty value.
  while (start <= query.size() && !query.empty()) {
    auto const end = std::min(query.find('&', start), query.size());
    auto const pair = query.substr(start, end - start);
    auto const equals = pair.find('=');
    pairs.emplace_back(percent_decode(pair.substr(0, equals)),
                       equals == std::string_view::npos ? std::string() : percent_decode(pair.substr(equals + 1)));
    start = end + 1;
  }
  return pairs;
}

// Pairs sorted by their encoded name, then value, joined as "name=value&...".
std::string canonical_query(QueryPairs pairs) {
  std::vector<std::pair<std::string, std::string>> encoded;
  for (auto const& [name, value] : pairs) encoded.emplace_back(uri_encode(name), uri_encode(value));
  // Sorting must follow the encoding, because the order can differ: "é" begins with byte 0xC3 and
  // sorts after "a", but its encoded form begins with "%" and sorts before it.
  std::ranges::sort(encoded);
  std::string out;
  for (auto const& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name + "=" + value;
  }
  return out;
}

// Strips spaces and tabs at both ends; text made only of these becomes empty.
std::string trimmed(std::string_view text) {
  auto const first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  auto const last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string hmac_hex(std::span<std::uint8_t const> key, std::string_view message) {
  return hex_lower(hmac_sha256(key, std::span<std::uint8_t const>(reinterpret_cast<std::uint8_t const*>(message.data()), message.size())));
}

// The signature the service expects for `canonical_request`, made on `date` (yyyymmdd) at `stamp`.
std::string expected_signature(std::string_view secret, std::string_view date, std::string_view stamp,
                               std::string_view canonical_request) {
  // The key is a chain: the secret keys an HMAC of the date, and each result keys the next HMAC,
  // over region, service and "request". A signature is therefore bound to its day and scope.
  auto key = hmac_sha256(secret, date);
  for (std::string_view part : {"cn-shanghai", "tos", "request"}) {
    key = hmac_sha256(std::span<std::uint8_t const>(key),
                      std::span<std::uint8_t const>(reinterpret_cast<std::uint8_t const*>(part.data()), part.size()));
  }
  std::string const to_sign = fmt::format("{}\n{}\n{}{}\n{}", kAlgorithm, stamp, date, kScopeTail,
                                          hex_lower(sha256(canonical_request)));
  return hmac_hex(std::span<std::uint8_t const>(key), to_sign);
}

// CRYPTO_memcmp takes the same time wherever the bytes differ. It reads `a.size()` bytes from both
// sides, so the sizes must be compared first.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// yyyymmddThhmmssZ as seconds since 1970.
std::optional<std::int64_t> stamp_seconds(std::string_view stamp) {
  // strptime alone would accept shorter numbers and ignore trailing text, so the fixed shape is
  // checked first.
  if (stamp.size() != 16 || stamp[8] != 'T' || stamp[15] != 'Z') return std::nullopt;
  std::tm parts{};
  if (::strptime(std::string(stamp).c_str(), "%Y%m%dT%H%M%SZ", &parts) == nullptr) return std::nullopt;
  // timegm reads the fields as UTC, which the "Z" demands; mktime would shift them by the local
  // time zone.
  return static_cast<std::int64_t>(::timegm(&parts));
}

// "<key>/<date>/cn-shanghai/tos/request": the key and the date.
std::optional<std::pair<std::string, std::string>> split_credential(std::string_view credential) {
  auto const slash = credential.find('/');
  if (slash == std::string_view::npos || !credential.substr(slash).ends_with(kScopeTail)) return std::nullopt;
  // Without a date, as in "key/cn-shanghai/tos/request", the count is 27 - 3 - 1 - 24 and wraps
  // round to npos. The date then becomes the 23 characters after the slash, and the size check
  // below rejects it. Whether the date is made of digits is left to the callers, which compare it
  // with the stamp.
  auto const date = credential.substr(slash + 1, credential.size() - slash - 1 - kScopeTail.size());
  if (date.size() != 8) return std::nullopt;
  return std::pair<std::string, std::string>{std::string(credential.substr(0, slash)), std::string(date)};
}

// Taken from `target` because httplib has already decoded `request.path`, and the signature needs
// the path as sent. The view points into the request and must not outlive it.
std::string_view raw_path_of(httplib::Request const& request) {
  std::string_view target = request.target;
  return target.substr(0, target.find('?'));
}

std::string_view raw_query_of(httplib::Request const& request) {
  std::string_view target = request.target;
  auto const mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

}  // namespace

// An empty `now` falls back to the system clock; passing a function lets the caller control the
// time that the expiry and skew checks see.
ObjectStore::ObjectStore(std::string bucket, std::function<std::int64_t()> now)
    : bucket_(std::move(bucket)), now_(std::move(now)) {
  if (!now_) now_ = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  keys_.emplace(kDevObjectStoreAccessKeyId, kDevObjectStoreSecretKey);
}

// Adding an id that already exists replaces its secret.
void ObjectStore::add_key(std::string access_key_id, std::string secret) {
  std::lock_guard lock(mutex_);
  keys_[std::move(access_key_id)] = std::move(secret);
}

// Checks run from cheap shape tests to the signature, and the first failure decides the code. The
// body's digest is compared with its header here, and that header's value then goes into the
// canonical request, which ties the signature to the body.
Refusal ObjectStore::refuse_put(httplib::Request const& request) const {
  auto const header = [&](char const* name) { return request.get_header_value(name); };
  if (header("Host") != bucket_ || header("Content-Type").empty()) return refuse(400, "InvalidRequest");
  if (header("x-tos-content-sha256") != hex_lower(sha256(request.body))) return refuse(400, "BadDigest");
  // "TOS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=..."
  std::string const authorization = header("Authorization");
  if (!authorization.starts_with(std::string(kAlgorithm) + " ")) return refuse(403, "AccessDenied");
  std::map<std::string, std::string> fields;
  std::string_view rest = std::string_view(authorization).substr(kAlgorithm.size() + 1);
  while (!rest.empty()) {
    auto const comma = std::min(rest.find(','), rest.size());
    auto const field = trimmed(rest.substr(0, comma));
    auto const equals = field.find('=');
    if (equals != std::string::npos) fields[field.substr(0, equals)] = field.substr(equals + 1);
    // For the last field `comma` equals the size, so `comma + 1` would run past the end, which
    // remove_prefix does not allow.
    rest.remove_prefix(std::min(comma + 1, rest.size()));
  }
  // Indexing the map yields an empty string for a missing field, so absent and empty fields are
  // refused alike.
  auto const credential = split_credential(fields["Credential"]);
  if (!credential || fields["SignedHeaders"].empty() || fields["Signature"].empty()) return refuse(403, "AccessDenied");
  std::string const stamp = header("x-tos-date");
  auto const seconds = stamp_seconds(stamp);
  if (!seconds || stamp.substr(0, 8) != credential->second) return refuse(403, "AccessDenied");
  // The limit is 900 seconds in either direction: a stamp exactly 900 seconds off passes, 901 is
  // refused.
  if (std::abs(*seconds - now_()) > kMaxClockSkewSeconds) return refuse(403, "RequestTimeTooSkewed");

  // The canonical headers are the signed ones, as received: host and the x-tos- headers must be among them.
  std::string canonical_headers;
  std::string const& signed_headers = fields["SignedHeaders"];
  bool has_host = false;
  bool has_date = false;
  std::size_t start = 0;
  while (start <= signed_headers.size()) {
    auto const end = std::min(signed_headers.find(';', start), signed_headers.size());
    std::string const name = signed_headers.substr(start, end - start);
    // httplib finds headers regardless of case, so the lower-case rule needs its own comparison.
    // Names stay in the order the client listed them, which must be the order it signed.
    if (name != lowered(name) || !request.has_header(name)) return refuse(403, "SignatureDoesNotMatch");
    has_host = has_host || name == "host";
    has_date = has_date || name == "x-tos-date";
    canonical_headers += name + ":" + trimmed(request.get_header_value(name)) + "\n";
    start = end + 1;
  }
  if (!has_host || !has_date) return refuse(403, "SignatureDoesNotMatch");
  // Each canonical header already ends in a newline, so the format's own newline leaves the blank
  // line that separates the headers from the list of their names.
  std::string const canonical_request =
      fmt::format("PUT\n{}\n{}\n{}\n{}\n{}", canonical_path(raw_path_of(request)),
                  canonical_query(query_pairs(raw_query_of(request))), canonical_headers, signed_headers,
                  header("x-tos-content-sha256"));
  std::lock_guard lock(mutex_);
  auto const key = keys_.find(credential->first);
  if (key == keys_.end()) return refuse(403, "InvalidAccessKeyId");
  if (!same_text(expected_signature(key->second, credential->second, stamp, canonical_request), fields["Signature"])) {
    return refuse(403, "SignatureDoesNotMatch");
  }
  return std::nullopt;
}

// Checks a presigned URL. `pairs` keeps the query as sent, for the canonical text, while the map
// serves lookups and holds the last value of a repeated name.
Refusal ObjectStore::refuse_get(httplib::Request const& request) const {
  auto pairs = query_pairs(raw_query_of(request));
  std::map<std::string, std::string> query;
  for (auto const& [name, value] : pairs) query[name] = value;
  if (request.get_header_value("Host") != bucket_) return refuse(400, "InvalidRequest");
  auto const signature = query.find("X-Tos-Signature");
  if (signature == query.end() || query["X-Tos-Algorithm"] != kAlgorithm) return refuse(403, "AccessDenied");
  auto const credential = split_credential(query["X-Tos-Credential"]);
  auto const seconds = stamp_seconds(query["X-Tos-Date"]);
  if (!credential || !seconds || query["X-Tos-Date"].substr(0, 8) != credential->second) {
    return refuse(403, "AccessDenied");
  }
  std::string const& expires_text = query["X-Tos-Expires"];
  // The largest allowed value, 604800, has six digits. Limiting the text to seven digits before
  // converting means that stoull can neither overflow nor throw.
  if (expires_text.empty() || expires_text.size() > 7 ||
      !std::ranges::all_of(expires_text, [](char c) { return c >= '0' && c <= '9'; })) {
    return refuse(400, "InvalidArgument");
  }
  auto const expires = std::stoull(expires_text);
  if (expires == 0 || expires > kMaxPresignedSeconds) return refuse(400, "InvalidArgument");
  auto const now = now_();
  // The URL still works in its last second: signed at 1000 with 60 seconds to live, it is accepted
  // at 1060 and refused at 1061. The next check lets a stamp lie up to 900 seconds ahead of this
  // clock.
  if (now > *seconds + static_cast<std::int64_t>(expires)) return refuse(403, "AccessDenied");
  if (*seconds > now + kMaxClockSkewSeconds) return refuse(403, "RequestTimeTooSkewed");
  // The canonical request below has the host as its one header written into the format, so no
  // other list could match.
  if (query["X-Tos-SignedHeaders"] != "host") return refuse(403, "SignatureDoesNotMatch");

  // A signature cannot cover itself, so it leaves the canonical query. The iterator `signature`
  // points into the map, not into `pairs`, and stays valid.
  std::erase_if(pairs, [](auto const& pair) { return pair.first == "X-Tos-Signature"; });
  std::string const payload = query.contains("X-Tos-Content-Sha256") ? query["X-Tos-Content-Sha256"] : "UNSIGNED-PAYLOAD";
  std::string const canonical_request =
      fmt::format("GET\n{}\n{}\nhost:{}\n\nhost\n{}", canonical_path(raw_path_of(request)), canonical_query(pairs),
                  trimmed(request.get_header_value("Host")), payload);
  std::lock_guard lock(mutex_);
  auto const key = keys_.find(credential->first);
  if (key == keys_.end()) return refuse(403, "InvalidAccessKeyId");
  if (!same_text(expected_signature(key->second, credential->second, query["X-Tos-Date"], canonical_request),
                 signature->second)) {
    return refuse(403, "SignatureDoesNotMatch");
  }
  return std::nullopt;
}

// Queues a status for a later PUT that passes its checks. One is used per such PUT, oldest first;
// a refused PUT uses none up.
void ObjectStore::script_status(int status) {
  std::lock_guard lock(mutex_);
  scripted_.push_back(status);
}

// Returns a copy taken under the lock, so the caller can read it while further PUTs arrive. GETs
// are not recorded.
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

namespace {

void error_reply(httplib::Response& response, std::string const& code) {
  // Doubled braces are fmt's escape for literal ones. `code` is inserted without JSON escaping, so
  // it must stay a plain word like those given to `refuse`.
  response.set_content(fmt::format(R"({{"Code":"{}","Message":"the request is not signed as the store wants it"}})", code),
                       "application/json");
}

}  // namespace

void ObjectStore::register_routes(httplib::Server& server) {
  using httplib::Request;
  using httplib::Response;
  server.Put(R"(/.+)", [this](Request const& request, Response& response) {
    RecordedStoreRequest recorded{"PUT", request.path, {}, request.body, 0};
    for (auto const& [name, value] : request.headers) {
      // httplib adds these four entries itself; the client never sent them, so they are kept out
      // of the record.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      recorded.headers.emplace_back(name, value);
    }
    // Has to run before the lock below, because `refuse_put` locks `mutex_` itself.
    auto const refused = refuse_put(request);
    int status = refused ? refused->first : 200;
    // One lock spans taking the script, storing and recording, so a reader never sees an object
    // without its record.
    std::lock_guard lock(mutex_);
    if (status == 200 && !scripted_.empty()) {
      status = scripted_.front();
      scripted_.erase(scripted_.begin());
    }
    recorded.status = status;
    // A scripted status decides whether the body is kept: 204 still stores the object, while 503
    // leaves any earlier object at that path unchanged. Either way the request is recorded.
    if (status >= 200 && status <= 299) {
      objects_[request.path] = StoredObject{request.get_header_value("Content-Type"), request.body};
    }
    requests_.push_back(std::move(recorded));
    response.status = status;
    if (refused) error_reply(response, refused->second);
  });
  server.Get(R"(/.+)", [this](Request const& request, Response& response) {
    if (auto const refused = refuse_get(request)) {
      response.status = refused->first;
      error_reply(response, refused->second);
      return;
    }
    std::lock_guard lock(mutex_);
    // Objects are keyed by the decoded path, for PUT and GET alike, so differently escaped
    // spellings of one path reach the same object. A missing object shows as 404 only after the
    // signature has passed.
    auto const found = objects_.find(request.path);
    if (found == objects_.end()) {
      response.status = 404;
      return;
    }
    response.set_content(found->second.bytes, found->second.content_type);
  });
}

}  // namespace orv::dev_services
