#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace orv {

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, as the WHATWG decoder (and Rust's from_utf8_lossy) does.
std::string utf8_lossy(std::string_view bytes);

// Unicode White_Space, as Rust's str::trim and char::is_whitespace use it.
bool is_unicode_whitespace(char32_t c);
std::string_view trim_unicode_whitespace(std::string_view text);
std::string_view trim_start_unicode_whitespace(std::string_view text);
std::string_view trim_end_unicode_whitespace(std::string_view text);
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);
std::string_view trim_ascii_whitespace(std::string_view text);

// Counts of UTF-8 text. An invalid sequence counts as the U+FFFD that utf8_lossy would put in its place
// (one per maximal invalid subpart).
std::size_t count_scalar_values(std::string_view text);
std::size_t count_utf16_units(std::string_view text);

// Decodes one scalar value at `offset`; advances `offset`. An invalid sequence yields U+FFFD and advances past
// its maximal subpart (at least one byte), as utf8_lossy does.
char32_t decode_utf8_at(std::string_view text, std::size_t& offset);
void append_utf8(std::string& out, char32_t c);

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lowercase(std::string_view text);
std::string ascii_uppercase(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);

// Full Unicode case mapping (ICU, root locale), as Rust's str::to_lowercase / to_uppercase.
std::string unicode_lowercase(std::string_view text);
std::string unicode_uppercase(std::string_view text);

// GB18030 (a superset of GBK) to UTF-8; undecodable bytes become U+FFFD (a lone 0x80 is the euro sign, as in
// browsers).
std::string decode_gb18030_lossy(std::string_view bytes);

// The first `max_scalars` scalar values of valid UTF-8 text.
std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars);

}  // namespace orv
