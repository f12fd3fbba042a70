#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

std::string hex_lower(std::span<std::uint8_t const> bytes);
std::string hex_lower(std::string_view bytes);
// Either case accepted; empty on odd length or a non-hex digit.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace orv
