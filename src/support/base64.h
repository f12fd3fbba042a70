#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace orv {

std::string base64_encode(std::span<std::uint8_t const> bytes);
std::string base64_encode(std::string_view bytes);
// Standard alphabet, padding required, no whitespace, non-zero trailing bits refused.
// The failure text is a short English description (callers wrap it in their own message).
Result<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);

std::string base64url_encode_unpadded(std::span<std::uint8_t const> bytes);

}  // namespace orv
