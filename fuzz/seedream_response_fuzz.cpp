// The image gateway's reply: the JSON body read as the exchange reads it, then the picture decoded with its
// limits and re-encoded as PNG; an error body turned into the user's text.
// The first byte chooses the input: 'j' the rest is the reply body, anything else the rest is the picture's
// bytes as the gateway would send them in "/data/0/b64_json".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "images/seedream.h"
#include "support/base64.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 1 || size > orv::kImageReplyMaxBytes) return 0;
  std::string_view const rest(reinterpret_cast<char const*>(data) + 1, size - 1);
  orv::Json reply;
  if (data[0] == 'j') {
    orv::JsonReadOptions options;
    options.allow_duplicate_keys = true;
    auto parsed = orv::parse_json(rest, options);
    reply = parsed ? std::move(*parsed) : orv::Json(nullptr);
    std::uint16_t const status = size > 2 ? static_cast<std::uint16_t>(400 + data[1] % 200) : 500;
    if (orv::map_image_api_error(status, reply).empty()) __builtin_trap();
  } else {
    reply = orv::Json{{"data", orv::Json::array({orv::Json{{"b64_json", orv::base64_encode(rest)}}})}};
  }
  auto image = orv::parse_seedream_response(reply);
  if (image && (image->png.size() < 8 || image->png[0] != 0x89)) __builtin_trap();
  return 0;
}
