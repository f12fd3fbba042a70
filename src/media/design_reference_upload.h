#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "media/object_store_signing.h"
#include "support/http_client.h"
#include "support/result.h"

namespace orv {

inline constexpr std::size_t kReferenceUploadMaxBytes = 8'388'608;
inline constexpr std::uint64_t kReferenceUrlLifetimeSeconds = 600;

// Where references go: the bucket host and, in dev builds and tests only, how to reach it (CONNECT_TO) and a
// CA to trust. The credentials text holds the two object-store keys (secret).
struct ObjectStoreSettings {
  std::string bucket;
  std::optional<std::string> connect_to;
  std::optional<std::string> extra_ca_file;
  std::string credentials;
  std::chrono::milliseconds time_limit{120'000};
};
ObjectStoreSettings object_store_settings();
void set_object_store_settings_for_testing(std::optional<ObjectStoreSettings> settings);

// PUT "https://{bucket}{uri}" with Authorization, Content-Type, x-tos-content-sha256 and x-tos-date in that
// order; the client derives Host (the bucket, no port) from the URL.
HttpRequest reference_put_request(std::string_view bucket, SignedPut const& signed_put, std::string_view content_type,
                                  std::span<std::uint8_t const> bytes);

// The body of "design_reference_upload": decode, 1 byte to 8 MiB of PNG, JPEG or WebP, a fresh key, the signed
// PUT (120 s), then the presigned GET URL (600 s). Blocks for the exchange: run it on the blocking pool.
Result<std::string> design_reference_upload(ObjectStoreSettings const& settings, std::string_view data_url);

}  // namespace orv
