/*
 * Builds the signatures that let an object be uploaded with a signed PUT or fetched through a
 * presigned GET URL. Both paths take one timestamp, cut the date from it, and write a canonical
 * request whose hash goes into the string to sign. That string is then signed with a key derived
 * from the secret and the same date. Timestamp, scope and canonical request must therefore come
 * from a single time value and match what is sent byte for byte. No state is kept between calls,
 * and a failed credential lookup ends the signing with that failure.
 */
#include "media/object_store_signing.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "media/ark_access.h"
#include "support/clock.h"
#include "support/hex.h"

namespace orv {
namespace {

constexpr std::string_view kAlgorithm = "TOS4-HMAC-SHA256";
constexpr std::string_view kRegion = "cn-shanghai";
constexpr std::string_view kService = "tos";
constexpr std::string_view kTerminator = "request";
// Must name the header lines written by tos_put_canonical_request, in the same order, because the
// list is itself part of the signed text.
constexpr std::string_view kPutSignedHeaders = "host;x-tos-content-sha256;x-tos-date";
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string credential_scope(std::string_view date) {
  return fmt::format("{}/{}/{}/{}", date, kRegion, kService, kTerminator);
}

// Four lines: algorithm, full timestamp, scope, and the hex hash of the canonical request, so a
// change of one byte in the request changes the signature.
std::string string_to_sign(std::string_view timestamp, std::string_view scope, std::string_view canonical_request) {
  return fmt::format("{}\n{}\n{}\n{}", kAlgorithm, timestamp, scope, hex_lower(sha256(canonical_request)));
}

std::string signature(std::string_view secret, std::string_view date, std::string_view to_sign) {
  Sha256Digest const key = tos_signing_key(secret, date);
  return hex_lower(hmac_sha256(std::span<std::uint8_t const>(key),
                               std::span<std::uint8_t const>(reinterpret_cast<std::uint8_t const*>(to_sign.data()), to_sign.size())));
}

}  // namespace

std::string tos_percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Going through unsigned char keeps bytes above 0x7F from becoming negative indexes into kHex
    // where char is signed; byte 0xE4 gives "%E4".
    auto const c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The key is split before encoding because the encoder would turn "/" into "%2F". "a//b c" becomes
// "/a//b%20c", and an empty key gives "/".
std::string tos_canonical_uri(std::string_view object_key) {
  std::string uri = "/";
  std::size_t start = 0;
  while (true) {
    auto const slash = object_key.find('/', start);
    uri += tos_percent_encode(object_key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    uri += '/';
    start = slash + 1;
  }
  return uri;
}

std::string tos_timestamp(std::int64_t unix_seconds) {
  // Zero-padded fields keep the date in the first eight characters, which both signers cut out
  // with substr: 0 gives "19700101T000000Z" and the date "19700101".
  CivilDateTime const civil = civil_from_unix_seconds(std::max<std::int64_t>(unix_seconds, 0));
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", civil.year, civil.month, civil.day, civil.hour, civil.minute,
                     civil.second);
}

std::int64_t current_unix_seconds() {
  auto const since = system_clock().now().time_since_epoch();
  return std::chrono::floor<std::chrono::seconds>(since).count();
}

std::string payload_sha256_hex(std::span<std::uint8_t const> bytes) { return hex_lower(sha256(bytes)); }

Sha256Digest tos_signing_key(std::string_view secret, std::string_view date) {
  Sha256Digest key = hmac_sha256(secret, date);
  // Each digest is the key of the next round, so the order of the parts matters. The result
  // depends only on secret and date and stays the same for a whole UTC day.
  for (std::string_view part : {kRegion, kService, kTerminator}) {
    key = hmac_sha256(std::span<std::uint8_t const>(key),
                      std::span<std::uint8_t const>(reinterpret_cast<std::uint8_t const*>(part.data()), part.size()));
  }
  return key;
}

std::string tos_put_canonical_request(std::string_view bucket, std::string_view canonical_uri,
                                      std::string_view payload_hash, std::string_view timestamp) {
  // The empty line after the URI is the query string, which a PUT here does not have; the one
  // after the date ends the headers. `bucket` is the Host value, and the payload hash appears both
  // as a header and as the last line.
  return fmt::format("PUT\n{}\n\nhost:{}\nx-tos-content-sha256:{}\nx-tos-date:{}\n\n{}\n{}", canonical_uri, bucket,
                     payload_hash, timestamp, kPutSignedHeaders, payload_hash);
}

Result<SignedPut> sign_object_put(std::string_view credentials, std::string_view bucket, std::string_view object_key,
                                  std::span<std::uint8_t const> body, std::int64_t unix_seconds) {
  SignedPut signed_put;
  signed_put.canonical_uri = tos_canonical_uri(object_key);
  // The hash covers the whole body, so exactly these bytes have to be uploaded with the returned
  // hash and timestamp as headers.
  signed_put.payload_hash = payload_sha256_hex(body);
  signed_put.timestamp = tos_timestamp(unix_seconds);
  std::string const date = signed_put.timestamp.substr(0, 8);
  std::string const scope = credential_scope(date);
  std::string const request =
      tos_put_canonical_request(bucket, signed_put.canonical_uri, signed_put.payload_hash, signed_put.timestamp);
  auto const secret = ORV_TRY(builtin_credential_value(credentials, "TOS_SECRET_ACCESS_KEY"));
  std::string const sig = signature(secret, date, string_to_sign(signed_put.timestamp, scope, request));
  auto const access_key = ORV_TRY(builtin_credential_value(credentials, "TOS_ACCESS_KEY_ID"));
  signed_put.authorization =
      fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm, access_key, scope, kPutSignedHeaders, sig);
  return signed_put;
}

Result<std::string> presign_object_url(std::string_view credentials, std::string_view bucket,
                                       std::string_view object_key, std::uint64_t expires_seconds,
                                       std::int64_t unix_seconds) {
  auto const secret = ORV_TRY(builtin_credential_value(credentials, "TOS_SECRET_ACCESS_KEY"));
  std::string const timestamp = tos_timestamp(unix_seconds);
  std::string const date = timestamp.substr(0, 8);
  std::string const scope = credential_scope(date);
  std::string const uri = tos_canonical_uri(object_key);
  auto const access_key = ORV_TRY(builtin_credential_value(credentials, "TOS_ACCESS_KEY_ID"));
  // Already in byte order of the names.
  std::array<std::pair<std::string_view, std::string>, 6> const pairs{{
      {"X-Tos-Algorithm", std::string(kAlgorithm)},
      {"X-Tos-Content-Sha256", std::string(kUnsignedPayload)},
      {"X-Tos-Credential", fmt::format("{}/{}", access_key, scope)},
      {"X-Tos-Date", timestamp},
      {"X-Tos-Expires", std::to_string(expires_seconds)},
      {"X-Tos-SignedHeaders", "host"},
  }};
  // The query is assembled once and used for both the canonical request and the URL, so the two
  // cannot differ. Encoding turns the slashes of the credential scope into "%2F".
  std::string query;
  for (auto const& [name, value] : pairs) {
    if (!query.empty()) query += '&';
    query += tos_percent_encode(name) + "=" + tos_percent_encode(value);
  }
  // Only the host header is signed, and the fixed payload marker stands where a PUT has its body
  // hash; it must equal the X-Tos-Content-Sha256 pair.
  std::string const request = fmt::format("GET\n{}\n{}\nhost:{}\n\nhost\n{}", uri, query, bucket, kUnsignedPayload);
  std::string const sig = signature(secret, date, string_to_sign(timestamp, scope, request));
  // The signature is appended last because it cannot be part of the query it signs.
  return fmt::format("https://{}{}?{}&X-Tos-Signature={}", bucket, uri, query, tos_percent_encode(sig));
}

}  // namespace orv
