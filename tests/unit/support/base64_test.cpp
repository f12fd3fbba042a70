/*
 * Checks the Base64 functions against fixed texts, then by round trip. Strict decoding accepts
 * only the one canonical form of a text, and the refusals pin both the message and, through inputs
 * with several faults, the order of the checks.
 */
#include "support/base64.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orv {
namespace {

// Takes a view with a length, so zero bytes inside a test string are kept.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, EncodesStandardAndUrlForms) {
  struct Case {
    std::string bytes;
    std::string standard;
    std::string url_unpadded;
  };
  // The inputs cover zero, one and two padding signs. The bytes FB FF BF split into the six-bit
  // values 62, 63, 62, 63, the only two for which the standard and URL alphabets differ.
  std::vector<Case> const cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/", "-_-_"},
      {std::string("\0\0", 2), "AAA=", "AAA"},
  };
  for (auto const& c : cases) {
    auto const bytes = bytes_of(c.bytes);
    // The text and byte overloads must agree, so both are compared with the same expected value.
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64_encode(std::span<std::uint8_t const>(bytes)), c.standard);
    EXPECT_EQ(base64url_encode_unpadded(bytes), c.url_unpadded);
    auto const decoded = base64_decode_strict(c.standard);
    ASSERT_TRUE(decoded) << c.standard;
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64, StrictDecodingRefusesLenientForms) {
  // Length is checked first: "Zm9v" with a line feed has 5 characters and fails there, while the
  // longer text with a line break has 8 and gets as far as the character check. Trailing bits: "R"
  // is 17, binary 010001, and the single byte uses only its top two bits, so the remaining 0001
  // must be refused.
  std::vector<std::pair<std::string, std::string>> const refused = {
      {"Zg", "invalid base64 length"},            // padding missing
      {"Zm8", "invalid base64 length"},
      {"Zg=", "invalid base64 length"},
      {"Zg===", "invalid base64 length"},
      {"Zm9v\n", "invalid base64 length"},
      {"Zm 9", "invalid base64 character"},       // whitespace
      {"Zm9v\r\nZm", "invalid base64 character"},
      {"-_-_", "invalid base64 character"},       // URL alphabet
      {"Zm9\xC3", "invalid base64 character"},
      {"Z===", "invalid base64 padding"},
      {"====", "invalid base64 padding"},
      {"Zg==Zg==", "invalid base64 padding"},     // padding inside
      {"Z=g=", "invalid base64 padding"},
      {"QR==", "invalid base64 trailing bits"},   // non-zero bits after the last byte
      {"Zh==", "invalid base64 trailing bits"},
      {"Zm9=", "invalid base64 trailing bits"},
  };
  for (auto const& [text, failure] : refused) {
    auto const decoded = base64_decode_strict(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error(), failure) << text;
  }
  EXPECT_EQ(base64_decode_strict("QQ=="), bytes_of("A"));
  EXPECT_EQ(base64_decode_strict(""), std::vector<std::uint8_t>{});
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::vector<std::uint8_t> bytes(256 * 3 + 1);
  // 31 is odd, so i * 31 modulo 256 passes through all 256 byte values before it repeats.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31);
  // The sizes 769, 768 and 767 leave remainders 1, 0 and 2 when divided by 3, so each kind of
  // ending is tested.
  for (std::size_t size : {bytes.size(), bytes.size() - 1, bytes.size() - 2}) {
    std::span<std::uint8_t const> const part(bytes.data(), size);
    auto const decoded = base64_decode_strict(base64_encode(part));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, std::vector<std::uint8_t>(part.begin(), part.end()));
  }
}

}  // namespace
}  // namespace orv
