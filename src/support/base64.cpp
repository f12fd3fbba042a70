/*
 * Converts between bytes and base64 text in groups of three bytes and four symbols. The public
 * encoders share one routine and differ only in alphabet and padding. The decoder accepts just the
 * padded standard form and refuses any text that the standard encoder would not produce, so each
 * byte sequence has exactly one accepted spelling.
 */
#include "support/base64.h"

#include <array>

namespace orv {

namespace {

constexpr std::string_view kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kNotInAlphabet = 0xFF;

// Maps each possible byte to its 6-bit value. The marker 0xFF cannot clash with a value, since
// those end at 63.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kNotInAlphabet;
  for (std::size_t i = 0; i < kStandardAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kStandardAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecodeTable = make_decode_table();

std::string encode(std::uint8_t const* bytes, std::size_t size, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. Without padding this
  // is slightly more than needed.
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    std::uint32_t const group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(alphabet[(group >> 18) & 0x3F]);
    out.push_back(alphabet[(group >> 12) & 0x3F]);
    out.push_back(alphabet[(group >> 6) & 0x3F]);
    out.push_back(alphabet[group & 0x3F]);
  }
  std::size_t const rest = size - i;
  // The missing bytes count as zero bits, and only symbols that carry data are written. The single
  // byte 0x4D gives the values 19 and 16, so "TQ==".
  if (rest == 1) {
    std::uint32_t const group = bytes[i] << 16;
    out.push_back(alphabet[(group >> 18) & 0x3F]);
    out.push_back(alphabet[(group >> 12) & 0x3F]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t const group = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(alphabet[(group >> 18) & 0x3F]);
    out.push_back(alphabet[(group >> 12) & 0x3F]);
    out.push_back(alphabet[(group >> 6) & 0x3F]);
    if (pad) out.push_back('=');
  }
  return out;
}

}  // namespace

std::string base64_encode(std::span<std::uint8_t const> bytes) {
  return encode(bytes.data(), bytes.size(), kStandardAlphabet, true);
}

std::string base64_encode(std::string_view bytes) {
  return encode(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size(), kStandardAlphabet, true);
}

std::string base64url_encode_unpadded(std::span<std::uint8_t const> bytes) {
  return encode(bytes.data(), bytes.size(), kUrlAlphabet, false);
}

Result<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid base64 length");
  std::size_t padding = 0;
  // The length is a multiple of four here, so a text that is not empty has a second-to-last
  // character.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool const last = i + 4 == text.size();
    // Only the last group may be short. An '=' anywhere else is looked up as a symbol and fails,
    // as does the third one from the end in "====".
    std::size_t const symbols = last ? 4 - padding : 4;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      std::uint8_t value = 0;
      if (j < symbols) {
        value = kDecodeTable[static_cast<unsigned char>(text[i + j])];
        if (value == kNotInAlphabet) {
          return fail(text[i + j] == '=' ? "invalid base64 padding" : "invalid base64 character");
        }
      }
      group = (group << 6) | value;
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (symbols >= 3) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (symbols == 4) out.push_back(static_cast<std::uint8_t>(group));
    // Bits below the last whole byte must be zero. "TR==" would also give 0x4D, but its value 17
    // leaves a stray bit, so it is refused.
    if ((symbols == 2 && (group & 0xFFFF) != 0) || (symbols == 3 && (group & 0xFF) != 0)) {
      return fail("invalid base64 trailing bits");
    }
  }
  return out;
}

}  // namespace orv
