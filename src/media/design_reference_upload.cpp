/*
 * Stores one reference picture in the object store and hands back a temporary address for reading
 * it. design_reference_upload decodes and checks the data URL, signs a PUT for a fresh key, sends
 * it through reference_put_request and, after a 2xx status, presigns the same key. The settings
 * come from the build and from ark_settings(), unless an override is set; a mutex guards that
 * override, the only state shared between calls.
 */
#include "media/design_reference_upload.h"

#include <mutex>

#include <fmt/format.h>

#include "build_settings.h"
#include "images/image_data_url.h"
#include "media/ark_access.h"
#include "support/crypto.h"
#include "support/os_error.h"

namespace orv {
namespace {

// Not recursive, and held while ark_settings() runs, so that call must not lead back into either
// function that locks it.
std::mutex object_store_settings_mutex;
// While empty, the build's own settings apply.
std::optional<ObjectStoreSettings> object_store_settings_override;

// Turns an empty build constant into "not set", so the client options stay unset too. The pointer
// must not be null.
std::optional<std::string> setting(char const* value) {
  if (value[0] == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

ObjectStoreSettings object_store_settings() {
  std::lock_guard lock(object_store_settings_mutex);
  // Returned as a copy, so the caller can go on using it without the lock while another thread
  // changes the override.
  if (object_store_settings_override) return *object_store_settings_override;
  return ObjectStoreSettings{
      .bucket = build_settings::kObjectStoreBucket,
      .connect_to = setting(build_settings::kObjectStoreConnectTo),
      .extra_ca_file = setting(build_settings::kDevCaFile),
      .credentials = ark_settings().credentials,
  };
}

void set_object_store_settings_for_testing(std::optional<ObjectStoreSettings> settings) {
  std::lock_guard lock(object_store_settings_mutex);
  // Passing nullopt brings the build's settings back.
  object_store_settings_override = std::move(settings);
}

HttpRequest reference_put_request(std::string_view bucket, SignedPut const& signed_put, std::string_view content_type,
                                  std::span<std::uint8_t const> bytes) {
  HttpRequest request;
  request.method = "PUT";
  // Host and path must be the ones that were signed, so the path is taken from signed_put and not
  // put together again from the key.
  request.url = fmt::format("https://{}{}", bucket, signed_put.canonical_uri);
  request.header("Authorization", signed_put.authorization);
  request.header("Content-Type", std::string(content_type));
  request.header("x-tos-content-sha256", signed_put.payload_hash);
  request.header("x-tos-date", signed_put.timestamp);
  // Copies the bytes into the request, which therefore does not depend on the caller's buffer.
  request.raw(std::string(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
  return request;
}

Result<std::string> design_reference_upload(ObjectStoreSettings const& settings, std::string_view data_url) {
  auto image = ORV_TRY(decode_image_data_url(data_url));
  // Measured after decoding: exactly 8388608 bytes still pass, one more is refused.
  if (image.bytes.empty() || image.bytes.size() > kReferenceUploadMaxBytes) return fail("单张参考图必须小于 8 MB");
  std::string_view extension;
  if (image.media_type == "image/png") {
    extension = "png";
  } else if (image.media_type == "image/jpeg") {
    extension = "jpg";
  } else if (image.media_type == "image/webp") {
    extension = "webp";
  } else {
    return fail(std::string(kImageFormatUnsupportedText));
  }
  auto uuid = uuid_v4();
  if (!uuid) return fail("无法连接对象存储服务");
  // A new UUID for each call keeps uploads apart: the same picture sent twice ends up under two
  // keys.
  std::string const key = fmt::format("orvendale/design-references/{}.{}", *uuid, extension);
  auto const signed_put = ORV_TRY(sign_object_put(settings.credentials, settings.bucket, key, image.bytes, current_unix_seconds()));

  HttpClientOptions options;
  options.time_limit = settings.time_limit;
  options.answer_time_limit = settings.time_limit;
  options.connect_to = settings.connect_to;
  options.extra_ca_file = settings.extra_ca_file;
  auto client = HttpClient::build(std::move(options));
  if (!client) return fail("无法初始化对象存储服务");
  int status = 0;
  // The answer's body is not read: the head decides.
  auto head = client->send_streaming(reference_put_request(settings.bucket, signed_put, image.media_type, image.bytes),
                                     [&status](HttpResponseHead const& received) {
                                       status = received.status;
                                       return false;
                                     },
                                     [](std::string_view) { return false; });
  // Stopping on purpose may surface as an error in `head`, so that alone proves no failure; a
  // status still at 0 shows that no head was seen.
  if (!head && status == 0) return fail("无法连接对象存储服务");
  if (status < 200 || status > 299) return fail(fmt::format("参考图上传失败（HTTP {}）", http_status_display(status)));
  // Reads the clock again, so the 600 seconds count from after the upload: a PUT that took 30
  // seconds does not shorten them.
  return presign_object_url(settings.credentials, settings.bucket, key, kReferenceUrlLifetimeSeconds, current_unix_seconds());
}

}  // namespace orv
