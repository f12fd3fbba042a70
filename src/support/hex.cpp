/*
 * Converts bytes to lower-case hex, two digits each with the high half first, and back again. Both
 * hex_lower overloads share one encoder.
 */
#include "support/hex.h"

namespace orv {

namespace {

constexpr std::string_view kLowerDigits = "0123456789abcdef";

std::string encode(std::uint8_t const* bytes, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kLowerDigits[bytes[i] >> 4]);
    out.push_back(kLowerDigits[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace

std::string hex_lower(std::span<std::uint8_t const> bytes) { return encode(bytes.data(), bytes.size()); }

std::string hex_lower(std::string_view bytes) {
  // Read as unsigned, since a negative char would shift to a negative index into the digit table.
  return encode(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size());
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  // An even length also keeps text[i + 1] in range below.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int const high = hex_digit_value(text[i]);
    int const low = hex_digit_value(text[i + 1]);
    // One bad character, a separator included, rejects the whole text; no partial result is
    // returned.
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>((high << 4) | low));
  }
  return out;
}

}  // namespace orv
