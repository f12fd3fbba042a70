#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pf {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Removes the characters of the Unicode White_Space property from both ends. The input is valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

// Keeps at most `max_units` UTF-16 code units of valid UTF-8 text. A surrogate pair cut in half leaves its
// first half unpaired, which text conversion turns into U+FFFD.
std::string truncate_utf16_units(std::string_view text, std::size_t max_units);

// Turns arbitrary bytes into valid UTF-8, each ill-formed sequence becoming U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Full Unicode lower-casing of valid UTF-8 text.
std::string unicode_lower(std::string_view text);

std::string ascii_lower(std::string_view text);

}  // namespace pf
