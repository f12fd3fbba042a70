#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/crypto.h"
#include "support/result.h"

namespace orv {

// Version 4 request signatures of the object store ("TOS4-HMAC-SHA256", region "cn-shanghai", service
// "tos"). The time is passed in as seconds since 1970 so that signatures can be checked against fixed
// vectors; the keys are read from the credentials text at every signing, the secret first. Nothing here
// logs: the keys, the signing key and the Authorization value stay in memory.

// Bytes other than ASCII letters, digits and "-._~" become "%XX" (upper-case hex).
std::string tos_percent_encode(std::string_view text);
// "/" + the key's "/"-separated pieces, each percent-encoded (empty pieces kept).
std::string tos_canonical_uri(std::string_view object_key);
// yyyymmddThhmmssZ in UTC; a time before 1970 counts as 1970-01-01 00:00:00.
std::string tos_timestamp(std::int64_t unix_seconds);
std::int64_t current_unix_seconds();
std::string payload_sha256_hex(std::span<std::uint8_t const> bytes);
// HMAC-SHA256 chained over the date, "cn-shanghai", "tos" and "request", starting from the raw secret.
Sha256Digest tos_signing_key(std::string_view secret, std::string_view date);

struct SignedPut {
  std::string canonical_uri;
  std::string payload_hash;   // x-tos-content-sha256
  std::string timestamp;      // x-tos-date
  std::string authorization;  // secret-derived: never logged
};

// The nine-line canonical request of a PUT (no final line feed); exposed for tests.
std::string tos_put_canonical_request(std::string_view bucket, std::string_view canonical_uri,
                                      std::string_view payload_hash, std::string_view timestamp);

Result<SignedPut> sign_object_put(std::string_view credentials, std::string_view bucket, std::string_view object_key,
                                  std::span<std::uint8_t const> body, std::int64_t unix_seconds);

// "https://{bucket}{uri}?{six sorted query pairs}&X-Tos-Signature={signature}".
Result<std::string> presign_object_url(std::string_view credentials, std::string_view bucket,
                                       std::string_view object_key, std::uint64_t expires_seconds,
                                       std::int64_t unix_seconds);

}  // namespace orv
