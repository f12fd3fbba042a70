/*
 * Decodes UTF-8 one sequence at a time to validate, trim, shorten and repair text. These functions
 * share one decoder that reports 0 for an ill-formed sequence; validation stops there, while the
 * others step over a single byte and treat it as U+FFFD. Unicode lower-casing is left to ICU, and
 * the ASCII variant works on bytes.
 */
#include "text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace pf {
namespace {

// Length of the well-formed sequence at `at`, or 0 when it is ill-formed or cut short.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at, char32_t* code_point) {
  // Char may be signed, so bytes from 0x80 up would compare as negative without the cast.
  auto const byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  std::uint8_t const lead = byte(at);
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // C0 and C1 could only begin overlong forms, and leads above F4 would pass U+10FFFF, so both end
  // in the 0 case with stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // Needs at below bytes.size(), which the callers' loops ensure; otherwise the subtraction would
  // wrap.
  if (bytes.size() - at < length) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    std::uint8_t const next = byte(at + i);
    if ((next & 0xC0) != 0x80) {
      return 0;
    }
    // For E2 82 AC the value goes from 2 to 0x82 to 0x20AC.
    value = (value << 6) | (next & 0x3F);
  }
  // The minimum catches overlong forms the lead byte lets through: E0 80 80 decodes to 0, below
  // 0x800.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  *code_point = value;
  return length;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Does not check for surrogates or range; callers pass decoded code points or U+FFFD. U+00E9
// becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t at = 0;
  char32_t c = 0;
  while (at < bytes.size()) {
    std::size_t const length = utf8_sequence_length(bytes, at, &c);
    if (length == 0) {
      return false;
    }
    at += length;
  }
  return true;
}

// One forward pass: begin is fixed at the first character that is not white space and end moves
// past each later one, so inner spaces stay. The result points into text and must not outlive it.
std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  std::size_t at = 0;
  char32_t c = 0;
  while (at < text.size()) {
    std::size_t length = utf8_sequence_length(text, at, &c);
    if (length == 0) {
      length = 1;
      c = kReplacement;
    }
    if (!is_white_space(c)) {
      if (!seen) {
        begin = at;
        seen = true;
      }
      end = at + length;
    }
    at += length;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view{};
}

std::string truncate_utf16_units(std::string_view text, std::size_t max_units) {
  std::string out;
  std::size_t units = 0;
  std::size_t at = 0;
  char32_t c = 0;
  while (at < text.size() && units < max_units) {
    std::size_t length = utf8_sequence_length(text, at, &c);
    if (length == 0) {
      length = 1;
      c = kReplacement;
    }
    std::size_t const needed = c >= 0x10000 ? 2 : 1;
    // With a limit of 2, "a" followed by U+1F600 needs 1 + 2 units, so the result is "a" and
    // U+FFFD.
    if (units + needed > max_units) {
      append_utf8(out, kReplacement);  // the high surrogate left alone
      break;
    }
    append_utf8(out, c);
    units += needed;
    at += length;
  }
  return out;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  char32_t c = 0;
  while (at < bytes.size()) {
    std::size_t const length = utf8_sequence_length(bytes, at, &c);
    if (length == 0) {
      append_utf8(out, kReplacement);
      // Only one byte is skipped, so the next may start a valid sequence. E2 82 at the end of the
      // input gives two U+FFFD.
      at += 1;
    } else {
      out.append(bytes.substr(at, length));
      at += length;
    }
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  auto value = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale keeps the result independent of the machine's language, such as Turkish rules
  // for I.
  value.toLower(icu::Locale::getRoot());
  std::string out;
  value.toUTF8String(out);
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte sequences are 0x80 or above, so they pass unchanged.
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

}  // namespace pf
