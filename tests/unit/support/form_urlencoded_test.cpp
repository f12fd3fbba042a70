/*
 * Checks the form codec and the percent-encoding functions with tables of literal input and
 * output. The form functions turn text into ordered name and value pairs and back, handling `+` as
 * a space and repairing invalid UTF-8. The percent functions work on bytes and leave `+` alone:
 * encoding is steered by a chosen set, and decoding comes in a lenient form that keeps malformed
 * escapes and a strict one that returns an error.
 */
#include "support/form_urlencoded.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(FormUrlencoded, ParsesPairsInOrder) {
  struct Case {
    std::string_view input;
    FormPairs expected;
  };
  // Empty pieces between `&` are dropped, but `=x` stays as a pair with an empty name. The first
  // `=` splits, so `a=b=c` gives `b=c` as the value. Invalid UTF-8 is replaced after decoding:
  // `%FF%C3` gives two U+FFFD, while the cut sequence `%E4%B8` gives one.
  Case const cases[] = {
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"a+b=c+d%2B", {{"a b", "c d+"}}},
      {"=x&y&z=", {{"", "x"}, {"y", ""}, {"z", ""}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a=%zz%4&%=%%41", {{"a", "%zz%4"}, {"%", "%A"}}},
      {"q=%E4%B8%AD%e6%96%87&r=\xE4\xB8\xAD", {{"q", "\xE4\xB8\xAD\xE6\x96\x87"}, {"r", "\xE4\xB8\xAD"}}},
      {"bad=%FF%C3&cut=%E4%B8", {{"bad", "\xEF\xBF\xBD\xEF\xBF\xBD"}, {"cut", "\xEF\xBF\xBD"}}},
      {"nul=%00", {{"nul", std::string("\0", 1)}}},
      {"", {}},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(form_urlencoded_parse(c.input), c.expected) << c.input;
  }
}

TEST(FormUrlencoded, SerializesWithTheFormByteSet) {
  // A pair with an empty name and value still writes its `=`, so it survives parsing. Of the
  // punctuation in the last value, `*-._` stay as they are.
  EXPECT_EQ(form_urlencoded_serialize({{"a b", "c&d=e+f"}, {"", ""}, {"k", "*-._~!'()%"}}),
            "a+b=c%26d%3De%2Bf&=&k=*-._%7E%21%27%28%29%25");
  EXPECT_EQ(form_urlencoded_serialize({{"\xE4\xB8\xAD", "/?#:@\t"}}), "%E4%B8%AD=%2F%3F%23%3A%40%09");
  EXPECT_EQ(form_urlencoded_serialize({}), "");
}

TEST(FormUrlencoded, RoundTripsAnyValidText) {
  FormPairs const pairs = {
      {"name", "张三 & 李四"},
      {"q", "a+b=c%d"},
      {"", "empty name"},
      {"empty value", ""},
      {"emoji", "\xF0\x9F\x98\x80"},
      {"ctl", "\x01\x7F"},
      {"all", " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"},
  };
  // This holds for valid UTF-8; other bytes would come back from the parser as U+FFFD.
  EXPECT_EQ(form_urlencoded_parse(form_urlencoded_serialize(pairs)), pairs);
}

TEST(PercentEncoding, EachSetEncodesItsBytes) {
  using enum PercentEncodeSet;
  // One text for all sets, so the rows differ just in what each set escapes. It ends with DEL and
  // a two-byte UTF-8 character, which are escaped in each row.
  std::string_view const probe = " \"#<>`'?^{}/:;=@[\\]|$%&+,!()~*-._aZ9\x7F\xC3\xA9";
  struct Case {
    PercentEncodeSet set;
    std::string_view expected;
  };
  // `%` itself is escaped in the last two sets and left alone in the others, so those keep escapes
  // that the text already has. The form set writes a space as `%20` here; the `+` comes from the
  // form serializer.
  Case const cases[] = {
      {C0Control, " \"#<>`'?^{}/:;=@[\\]|$%&+,!()~*-._aZ9%7F%C3%A9"},
      {Fragment, "%20%22#%3C%3E%60'?^{}/:;=@[\\]|$%&+,!()~*-._aZ9%7F%C3%A9"},
      {Query, "%20%22%23%3C%3E`'?^{}/:;=@[\\]|$%&+,!()~*-._aZ9%7F%C3%A9"},
      {SpecialQuery, "%20%22%23%3C%3E`%27?^{}/:;=@[\\]|$%&+,!()~*-._aZ9%7F%C3%A9"},
      {Path, "%20%22%23%3C%3E%60'%3F^%7B%7D/:;=@[\\]|$%&+,!()~*-._aZ9%7F%C3%A9"},
      {Userinfo, "%20%22%23%3C%3E%60'%3F%5E%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%7C$%&+,!()~*-._aZ9%7F%C3%A9"},
      {Component,
       "%20%22%23%3C%3E%60'%3F%5E%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%7C%24%25%26%2B%2C!()~*-._aZ9%7F%C3%A9"},
      {FormUrlencoded,
       "%20%22%23%3C%3E%60%27%3F%5E%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%7C%24%25%26%2B%2C%21%28%29%7E*-._aZ9%7F%C3%"
       "A9"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(percent_encode(probe, c.set), c.expected) << static_cast<int>(c.set);
  }
  // The length is given because a view built from the literal alone would end at the NUL.
  EXPECT_EQ(percent_encode(std::string_view("\0\x1F", 2), C0Control), "%00%1F");
}

TEST(PercentEncoding, LenientDecodeKeepsMalformedEscapes) {
  // In `%%41` the first `%` has no two hex digits after it and is kept, then `%41` is read as `A`.
  // `%FF` comes out as a raw byte, without the repair the form parser makes.
  std::pair<std::string_view, std::string_view> const cases[] = {
      {"%41%62c", "Abc"},
      {"%zz", "%zz"},
      {"%", "%"},
      {"%4", "%4"},
      {"a%4g", "a%4g"},
      {"%%41", "%A"},
      {"%e4%B8%ad", "\xE4\xB8\xAD"},
      {"+", "+"},
      {"%FF", "\xFF"},
  };
  for (auto const& [input, expected] : cases) {
    EXPECT_EQ(percent_decode(input), expected) << input;
  }
}

TEST(PercentEncoding, StrictDecodeRefusesMalformedEscapes) {
  std::pair<std::string_view, std::string_view> const decoded[] = {
      {"", ""},
      {"plain", "plain"},
      {"%41%62c", "Abc"},
      {"a%2fb", "a/b"},
      {"%00", std::string_view("\0", 1)},
      {"%FF", "\xFF"},  // bytes; whether they are UTF-8 is the caller's question
  };
  for (auto const& [input, expected] : decoded) {
    auto const result = percent_decode_strict(input);
    ASSERT_TRUE(result.has_value()) << input;
    EXPECT_EQ(*result, expected) << input;
  }
  for (std::string_view const input : {"%", "abc%", "%4", "%zz", "%4g", "%g4", "ok%41%"}) {
    EXPECT_FALSE(percent_decode_strict(input).has_value()) << input;
  }
  // The position counts from zero and points at the `%`: `a` is 0, `b` is 1.
  EXPECT_EQ(percent_decode_strict("ab%zz").error(), "invalid percent-encoding at byte 2");
}

}  // namespace
}  // namespace orv
