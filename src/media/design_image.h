#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/ark_access.h"
#include "media/commands.gen.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

inline constexpr std::size_t kDesignPromptMaxScalars = 12'000;
inline constexpr std::size_t kDesignMaxReferences = 9;
// An Ark reply carries an address, not a picture: anything longer is unreadable.
inline constexpr std::size_t kArkReplyMaxBytes = 4 * 1024 * 1024;

// design_image_generate's arguments as declared: model, prompt, referenceImages.
using DesignImageRequest = DesignImageGenerateArgs;

struct DesignImageResult {
  std::string image_url;
};
OrderedJson to_json(DesignImageResult const& result);

// The "image" value of at least one reference: "https://" addresses unchecked, anything else a data URL
// decoded only to measure it (20 MiB in all); one reference as a string, more as an array.
Result<Json> validate_design_image_request(std::vector<std::string> const& references);

// The answer of the Ark API: the status's error text (with "画面生成"), or the non-empty address at
// "/data/0/url". A body that could not be read (none), is over 4 MiB or is not JSON counts as null.
Result<DesignImageResult> read_ark_image_reply(int status, std::optional<std::string_view> body);

// The body of "design_image_generate": one blocking exchange with the Ark API (run it on the blocking pool).
Result<DesignImageResult> design_image_generate(ArkSettings const& settings, DesignImageRequest const& request);

}  // namespace orv
