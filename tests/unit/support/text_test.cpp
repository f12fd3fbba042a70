/*
 * Checks the text helpers on byte strings written as hex escapes: UTF-8 validation, decoding,
 * counting and truncation, Unicode and ASCII trimming, case mapping, and GB18030 decoding. Most
 * tests are tables of input and expected output. Malformed input is not an error for the decoding
 * helpers: it turns into U+FFFD, and the tables pin down how many replacements a given run of bad
 * bytes yields. The ASCII helpers are held to leaving other bytes as they are.
 */
#include "support/text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orv {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

struct LossyCase {
  std::string bytes;
  std::string decoded;
  std::size_t scalars;
};

// Each maximal invalid subpart becomes one U+FFFD (the WHATWG decoder's rule).
TEST(Utf8, ValidationAndLossyDecoding) {
  std::string const r = kReplacement;
  // E2 82 is a valid start of a three-byte sequence, so the two bytes share one replacement. E0 80
  // is not, as E0 needs A0 to BF next, so E0, 80 and AF are replaced one by one. Literals such as
  // "a\x80" "b" are split because a hex escape would otherwise swallow the b.
  std::vector<LossyCase> const cases = {
      {"", "", 0},
      {"abc", "abc", 3},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", 3},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", 1},                  // U+10FFFF
      {"\xEF\xBF\xBF", "\xEF\xBF\xBF", 1},                          // U+FFFF
      {"a\x80" "b", "a" + r + "b", 3},                              // lone continuation byte
      {"\xC0\xAF", r + r, 2},                                       // overlong '/'
      {"\xE0\x80\xAF", r + r + r, 3},                               // overlong, second byte out of range
      {"\xED\xA0\x80", r + r + r, 3},                               // surrogate U+D800
      {"\xF4\x90\x80\x80", r + r + r + r, 4},                       // above U+10FFFF
      {"\xF5\x80", r + r, 2},
      {"\xE2\x82", r, 1},                                           // truncated three-byte sequence
      {"\xE2\x82" "a", r + "a", 2},
      {"\xF0\x9F\x98", r, 1},                                       // truncated four-byte sequence
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", r + "\xF0\x9F\x98\x80", 2},
      {"\xFF\xFE", r + r, 2},
      {std::string("a\0b", 3), std::string("a\0b", 3), 3},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.decoded) << ::testing::PrintToString(c.bytes);
    // Valid means that decoding changes nothing. This shortcut holds because no input in the table
    // contains an encoded U+FFFD of its own.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.decoded) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(count_scalar_values(c.bytes), c.scalars) << ::testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, DecodeAndAppendScalars) {
  std::string const text = "a\xC3\xA9\xE2\x82" "b\xF0\x9F\x98\x80";
  std::vector<char32_t> decoded;
  std::vector<std::size_t> offsets;
  // No increment here: decode_utf8_at moves offset past what it consumed, so the recorded offsets
  // are end positions. The truncated E2 82 starts at 3 and ends at 5, and the b after it is
  // decoded normally.
  for (std::size_t offset = 0; offset < text.size();) {
    decoded.push_back(decode_utf8_at(text, offset));
    offsets.push_back(offset);
  }
  EXPECT_EQ(decoded, (std::vector<char32_t>{U'a', U'é', 0xFFFD, U'b', 0x1F600}));
  EXPECT_EQ(offsets, (std::vector<std::size_t>{1, 3, 5, 6, 10}));

  std::string out;
  // The values sit on the edges between encoded lengths: 0x7FF is the last to take two bytes,
  // 0x800 the first to take three, 0x10000 the first to take four.
  for (char32_t c : {char32_t{0x41}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFF}, char32_t{0x10000},
                     char32_t{0x10FFFF}}) {
    append_utf8(out, c);
  }
  EXPECT_EQ(out, "A\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF");
  std::string invalid;
  // A surrogate and a value above U+10FFFF cannot be encoded; each appends one replacement
  // character.
  append_utf8(invalid, 0xD800);
  append_utf8(invalid, 0x110000);
  EXPECT_EQ(invalid, std::string(kReplacement) + kReplacement);
}

TEST(Utf8, Utf16UnitsAndTruncation) {
  // Three characters take one unit each and the emoji takes a surrogate pair: 3 + 2 = 5.
  EXPECT_EQ(count_utf16_units("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"), 5u);
  EXPECT_EQ(count_utf16_units("\xFF"), 1u);
  EXPECT_EQ(truncate_scalars("a\xE4\xB8\xAD\xF0\x9F\x98\x80z", 0), "");
  // The limit counts scalar values, not bytes: two of them keep 1 + 3 = 4 bytes, and no sequence
  // is cut in half.
  EXPECT_EQ(truncate_scalars("a\xE4\xB8\xAD\xF0\x9F\x98\x80z", 2), "a\xE4\xB8\xAD");
  EXPECT_EQ(truncate_scalars("a\xE4\xB8\xAD\xF0\x9F\x98\x80z", 3), "a\xE4\xB8\xAD\xF0\x9F\x98\x80");
  EXPECT_EQ(truncate_scalars("abc", 10), "abc");
}

TEST(Whitespace, ExactlyTheUnicodeWhiteSpaceSet) {
  std::vector<char32_t> const whitespace = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                                            0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : whitespace) EXPECT_TRUE(is_unicode_whitespace(c)) << static_cast<std::uint32_t>(c);
  // Neighbours, and characters other definitions count as space (zero-width space, BOM, separators).
  std::vector<char32_t> const other = {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E, 0x1FFF,
                                       0x200B, 0x2027, 0x202A, 0x2060, 0x3001, 0xFEFF, 0x1C, 0x1D, 0x1E};
  for (char32_t c : other) EXPECT_FALSE(is_unicode_whitespace(c)) << static_cast<std::uint32_t>(c);
}

TEST(Whitespace, TrimsAndSplit) {
  // Leading: U+3000, space, tab, U+00A0. Trailing: line feed, U+2028, U+0085. The U+202F between b
  // and c is inside the text, so trimming keeps it while splitting breaks there.
  std::string const text = "\xE3\x80\x80 \t\xC2\xA0" "a b\xE2\x80\xAF" "c\n\xE2\x80\xA8\xC2\x85";
  EXPECT_EQ(trim_unicode_whitespace(text), "a b\xE2\x80\xAF" "c");
  EXPECT_EQ(trim_start_unicode_whitespace(text), "a b\xE2\x80\xAF" "c\n\xE2\x80\xA8\xC2\x85");
  EXPECT_EQ(trim_end_unicode_whitespace(text), "\xE3\x80\x80 \t\xC2\xA0" "a b\xE2\x80\xAF" "c");
  EXPECT_EQ(split_unicode_whitespace(text), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(trim_unicode_whitespace(" \xE3\x80\x80 "), "");
  EXPECT_TRUE(split_unicode_whitespace(" \t ").empty());
  // Invalid bytes and non-space characters that end in a whitespace-like byte stay.
  EXPECT_EQ(trim_unicode_whitespace(" \x80 "), "\x80");
  // E2 80 begins the encoding of U+2028 and other spaces, but on its own it is an incomplete
  // sequence and must not be trimmed.
  EXPECT_EQ(trim_end_unicode_whitespace("a\xE2\x80"), "a\xE2\x80");
  EXPECT_EQ(trim_end_unicode_whitespace("\xE3\x80\x81"), "\xE3\x80\x81");  // U+3001, not U+3000

  // ASCII trimming uses space, tab, LF, form feed and CR only: not vertical tab, not U+00A0.
  EXPECT_EQ(trim_ascii_whitespace(" \t\n\x0C\r a b \r\n"), "a b");
  EXPECT_EQ(trim_ascii_whitespace("\x0B" "a\xC2\xA0"), "\x0B" "a\xC2\xA0");
}

TEST(CaseMapping, AsciiHelpers) {
  EXPECT_EQ(ascii_lowercase("ABC xyz \xC3\x89"), "abc xyz \xC3\x89");
  EXPECT_EQ(ascii_uppercase("abc XYZ \xC3\xA9"), "ABC XYZ \xC3\xA9");
  EXPECT_TRUE(equals_ignore_ascii_case("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equals_ignore_ascii_case("abc", "abcd"));
  // These are é and É: equal under Unicode case rules, but bytes outside ASCII have to match
  // exactly.
  EXPECT_FALSE(equals_ignore_ascii_case("\xC3\xA9", "\xC3\x89"));
  EXPECT_TRUE(starts_with_ignore_ascii_case("Bearer token", "bearer "));
  EXPECT_FALSE(starts_with_ignore_ascii_case("Bear", "bearer"));
}

TEST(CaseMapping, FullUnicodeRootLocale) {
  struct Case {
    std::string input;
    std::string lower;
    std::string upper;
  };
  // The mapping may change the length, so output cannot be written over the input: ß becomes two
  // letters and İ grows from two bytes to three. Sigma depends on its position: in ΣΑΣ the first
  // becomes σ and the last, at the end of the word, ς.
  std::vector<Case> const cases = {
      {"ABC abc", "abc abc", "ABC ABC"},
      {"\xE1\xBA\x9E", "\xC3\x9F", "\xE1\xBA\x9E"},                 // ẞ -> ß
      {"\xC3\x9F", "\xC3\x9F", "SS"},                               // ß -> SS
      {"\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},                        // İ -> i + combining dot above
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82", "\xCE\xA3\xCE\x91\xCE\xA3"},  // final sigma
      {"\xEF\xAC\x81", "\xEF\xAC\x81", "FI"},                       // ﬁ ligature
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"", "", ""},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(unicode_lowercase(c.input), c.lower) << c.input;
    EXPECT_EQ(unicode_uppercase(c.input), c.upper) << c.input;
  }
  EXPECT_EQ(unicode_uppercase("a\xFF"), std::string("A") + kReplacement);
}

TEST(Gb18030, DecodesAndReplacesUndecodableBytes) {
  std::string const r = kReplacement;
  // A failed sequence gives back its ASCII bytes. In 81 30 FF the lead byte becomes one
  // replacement, 30 is read again as the digit 0, and FF is replaced on its own.
  std::vector<std::pair<std::string, std::string>> const cases = {
      {"", ""},
      {"plain", "plain"},
      {"\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD"},             // 你好 (GBK range)
      {"\xA2\xE3", "\xE2\x82\xAC"},                                 // euro sign, two bytes
      {"a\x80" "b", "a\xE2\x82\xAC" "b"},                           // euro sign, one byte
      {"\x81\x30\x81\x30", "\xC2\x80"},                             // four-byte form of U+0080
      {"\x90\x30\x81\x30", "\xF0\x90\x80\x80"},                     // U+10000
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC4", r},                                                  // truncated at the end
      {"\x81\x30\xFF", r + "0" + r},                                // bad third byte: the ASCII byte survives
  };
  for (auto const& [bytes, expected] : cases) {
    EXPECT_EQ(decode_gb18030_lossy(bytes), expected) << ::testing::PrintToString(bytes);
  }
}

}  // namespace
}  // namespace orv
