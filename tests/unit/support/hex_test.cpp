/*
 * Checks that bytes become lowercase hex and that decoding accepts both cases.
 */
#include "support/hex.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(Hex, EncodesLowercase) {
  std::vector<std::uint8_t> const bytes = {0x00, 0x0F, 0xA0, 0xFF, 0x5C};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff5c");
  EXPECT_EQ(hex_lower(std::string_view("\x01\xAB", 2)), "01ab");
  EXPECT_EQ(hex_lower(std::string_view()), "");
}

TEST(Hex, DecodesEitherCaseAndRefusesTheRest) {
  EXPECT_EQ(hex_decode("000fA0Ff5c"), (std::vector<std::uint8_t>{0x00, 0x0F, 0xA0, 0xFF, 0x5C}));
  EXPECT_EQ(hex_decode(""), std::vector<std::uint8_t>{});
  // Odd lengths, blanks, signs and a `0x` prefix are refused along with non-hex characters; the
  // decoder does not skip or trim anything.
  for (std::string_view bad : {"0", "abc", "0g", "g0", " 0a", "0x0a", "+1", "\xC3\xA9"}) {
    EXPECT_FALSE(hex_decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace orv
