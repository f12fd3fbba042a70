/*
 * Checks how requests and their arguments are read from JSON, and the text functions for UTF-8 and
 * UTF-16. An argument of the wrong kind reads as absent instead of failing, while a malformed
 * request is refused with a message.
 */
#include "protocol.h"
#include "text.h"

#include <gtest/gtest.h>

namespace pf {
namespace {

TEST(ArgumentKinds, AWrongKindCountsAsAbsent) {
  Json const args = Json::parse(R"({"limit":10,"float":10.0,"exp":1e3,"text":"10","neg":-1,"big":18446744073709551615,
      "huge":18446744073709551616,"flag":true,"flagText":"true","id":-9223372036854775808,"idBig":9223372036854775808})");
  EXPECT_EQ(unsigned_arg(args, "limit"), 10U);
  EXPECT_EQ(unsigned_arg(args, "big"), UINT64_MAX);
  // 10.0 and 1e3 are whole in value but written as floats, and "huge" is one above the 64-bit
  // maximum.
  for (char const* key : {"float", "exp", "text", "neg", "huge", "missing"}) {
    EXPECT_EQ(unsigned_arg(args, key), std::nullopt) << key;
  }
  EXPECT_EQ(text_arg(args, "text"), "10");
  EXPECT_EQ(text_arg(args, "limit"), std::nullopt);
  EXPECT_EQ(flag_arg(args, "flag"), true);
  EXPECT_EQ(flag_arg(args, "flagText"), std::nullopt);
  EXPECT_EQ(window_id_arg(args, "id"), INT64_MIN);
  EXPECT_EQ(window_id_arg(args, "neg"), -1);
  // One above INT64_MAX is absent rather than wrapped to a negative id.
  EXPECT_EQ(window_id_arg(args, "idBig"), std::nullopt);
  EXPECT_EQ(window_id_arg(args, "float"), std::nullopt);
  EXPECT_EQ(unsigned_arg(Json::array({10}), "limit"), std::nullopt);
}

TEST(ParseRequest, KeepsArgsWholeAndIgnoresOtherMembers) {
  auto const request = parse_request(R"({"extra":{"a":[1,{"b":2}]},"args":{"x":[1,{"y":null}],"z":1.5},"cmd":"act","id":"q",)"
                                     R"("protocolVersion":4294967295})");
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->protocolVersion, 4294967295U);
  EXPECT_EQ(request->args, Json::parse(R"({"x":[1,{"y":null}],"z":1.5})"));
  EXPECT_FALSE(parse_request(R"({"protocolVersion":4294967296,"id":"q","cmd":"act","args":{}})"));
  // In the array form the members go by position: version, id, command, arguments.
  EXPECT_EQ(parse_request(R"([4,"q","act",[1],5])").error(), "invalid length 5, expected an array of 4 members");
  EXPECT_EQ(parse_request(R"("diagnostics")").error(), "expected a request object or array");
  EXPECT_EQ(parse_request(R"([4,"q","act",{"a":[[1],[2]]}])")->args, Json::parse(R"({"a":[[1],[2]]})"));
}

TEST(Text, Utf8TrimAndUtf16Cuts) {
  EXPECT_TRUE(is_valid_utf8("a\xE7\xAA\x97\xF0\x9F\x98\x80"));
  // In turn: an overlong form, a surrogate, a value above U+10FFFF, a cut sequence and a lone
  // continuation byte.
  for (char const* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE7\xAA", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x83 a b\xC2\x85\n"), "a b");
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero width space is not White_Space
  // Three units cut the emoji's surrogate pair in half, and the leftover half becomes U+FFFD; four
  // units keep it whole.
  EXPECT_EQ(truncate_utf16_units("ab\xF0\x9F\x98\x80" "c", 3), "ab\xEF\xBF\xBD");
  EXPECT_EQ(truncate_utf16_units("ab\xF0\x9F\x98\x80" "c", 4), "ab\xF0\x9F\x98\x80");
  EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace pf
