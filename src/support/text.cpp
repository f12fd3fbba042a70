/*
 * Validates, decodes, counts, trims, splits and case-maps UTF-8 text, and converts GB18030 to
 * UTF-8. The Unicode scans decode one sequence at a time with ICU macros, which step over at least
 * one byte even on invalid input, so the loops always end. ICU's case mapper and converter are
 * opened per call and closed by their unique_ptr deleters; if ICU fails, the caller gets fallback
 * text and no error. Trimming, splitting and truncating return views into the caller's bytes,
 * which must outlive them.
 */
#include "support/text.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <simdjson.h>
#include <unicode/ucasemap.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/utf8.h>
#include <unicode/utypes.h>

namespace orv {

namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Continuation bytes have the bit form 10xxxxxx.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes the sequence at `offset` with ICU. On success `length` is its byte count; on failure `length` is
// the byte count of its maximal subpart (the longest prefix that could still have begun a valid sequence, at
// least 1), which the WHATWG decoder replaces by one U+FFFD.
bool decode_sequence(std::string_view text, std::size_t offset, char32_t& value, std::size_t& length) {
  auto const* bytes = reinterpret_cast<std::uint8_t const*>(text.data() + offset);
  // A sequence is at most four bytes: the window keeps ICU's 32-bit indexes small on any text.
  auto const window = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - offset, 4));
  std::int32_t next = 0;
  UChar32 decoded = 0;
  // The macro moves `next` past what it consumed and yields a negative value for an ill-formed
  // sequence, including one cut short by the end of the window.
  U8_NEXT(bytes, next, window, decoded);
  length = static_cast<std::size_t>(next);
  if (decoded < 0) {
    value = kReplacementCharacter;
    return false;
  }
  value = static_cast<char32_t>(decoded);
  return true;
}

// The start of the next scalar value (or maximal invalid subpart) after `offset`.
std::size_t next_boundary(std::string_view text, std::size_t offset) {
  char32_t value = 0;
  std::size_t length = 0;
  decode_sequence(text, offset, value, length);
  return offset + length;
}

// Vertical tab (0x0B) is not in this set, although is_unicode_whitespace accepts it.
bool is_ascii_whitespace_byte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\x0C' || c == '\r';
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

enum class CaseDirection { Lower, Upper };

// Invalid input is repaired first, so the mapper sees valid UTF-8. If ICU fails, the repaired text
// comes back with its case unchanged.
std::string map_case(std::string_view text, CaseDirection direction) {
  std::string const input = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  if (input.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
  if (U_FAILURE(status)) return input;
  auto run = [&](char* destination, std::int32_t capacity, UErrorCode& error) {
    return direction == CaseDirection::Lower
               ? ucasemap_utf8ToLower(map.get(), destination, capacity, input.data(),
                                      static_cast<std::int32_t>(input.size()), &error)
               : ucasemap_utf8ToUpper(map.get(), destination, capacity, input.data(),
                                      static_cast<std::int32_t>(input.size()), &error);
  };
  // Case mapping can lengthen text, so the first guess leaves room: 10 input bytes get 10 + 5 + 8
  // = 23.
  std::string out(input.size() + input.size() / 2 + 8, '\0');
  status = U_ZERO_ERROR;
  std::int32_t length = run(out.data(), static_cast<std::int32_t>(out.size()), status);
  // On overflow ICU still answers the full length needed, so a second run with a buffer of that
  // size fits. The status must be cleared first, because ICU functions return at once when handed
  // a failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(length), '\0');
    status = U_ZERO_ERROR;
    length = run(out.data(), static_cast<std::int32_t>(out.size()), status);
  }
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return input;
  // The returned length decides the size, so a buffer filled exactly, with no room for a
  // terminator, loses nothing.
  out.resize(static_cast<std::size_t>(length));
  return out;
}

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// Replaces every undecodable sequence by U+FFFD (ICU's own substitute for GB18030 would be U+001A). A lone
// byte 0x80 is the euro sign, as web browsers decode it.
void substitute_replacement_character(void const*, UConverterToUnicodeArgs* args, char const* bytes,
                                      std::int32_t length, UConverterCallbackReason reason, UErrorCode* status) {
  // Reasons beyond UCNV_IRREGULAR announce a reset, close or clone of the converter, not bad
  // input, so nothing is written for them.
  if (reason > UCNV_IRREGULAR) return;
  UChar const replacement = (length == 1 && static_cast<unsigned char>(bytes[0]) == 0x80) ? 0x20AC : 0xFFFD;
  *status = U_ZERO_ERROR;
  // The status arrives holding the conversion error. Unless it is cleared beforehand, this write
  // does nothing and the conversion stops at the bad bytes.
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, status);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return simdjson::validate_utf8(bytes.data(), bytes.size()); }

// Valid sequences are copied byte for byte and ASCII skips the decoder. For the bytes 41 E2 82 42
// the result is "A", one U+FFFD for the two-byte subpart E2 82, then "B". The output can outgrow
// the reserved size, since a single bad byte becomes three.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    if (static_cast<unsigned char>(bytes[offset]) < 0x80) {
      out.push_back(bytes[offset++]);
      continue;
    }
    char32_t value = 0;
    std::size_t length = 0;
    if (decode_sequence(bytes, offset, value, length)) {
      out.append(bytes.substr(offset, length));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
    offset += length;
  }
  return out;
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+200B, the zero width space, lies just past this range and is not whitespace.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start_unicode_whitespace(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    // Decoding advances a copy, so `offset` still points at the first character to keep when the
    // loop breaks.
    std::size_t next = offset;
    if (!is_unicode_whitespace(decode_utf8_at(text, next))) break;
    offset = next;
  }
  return text.substr(offset);
}

// Walks backwards one character at a time. For "a" followed by E3 80 80, `end` is 4 and `start`
// steps back from 3 to 1; the three bytes decode to U+3000 and end exactly at 4, so `end` becomes
// 1 and "a" remains.
std::string_view trim_end_unicode_whitespace(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Whitespace characters are at most three bytes long: look back for the lead byte of the last one.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 3 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    char32_t value = 0;
    std::size_t length = 0;
    // The decoded sequence must end exactly at `end`. With a space followed by a stray 0x80, the
    // lookback lands on the space, whose length 1 does not reach 2, so the stray byte and the
    // space before it are kept.
    if (!decode_sequence(text, start, value, length) || start + length != end || !is_unicode_whitespace(value)) {
      break;
    }
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  return trim_end_unicode_whitespace(trim_start_unicode_whitespace(text));
}

// `word_start` is npos while between words. A part is emitted only when a word ends, so leading,
// trailing and repeated whitespace gives no empty parts: " a  b " yields "a" and "b".
std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t offset = 0;
  std::size_t word_start = std::string_view::npos;
  while (offset < text.size()) {
    std::size_t next = offset;
    bool const space = is_unicode_whitespace(decode_utf8_at(text, next));
    if (space && word_start != std::string_view::npos) {
      parts.push_back(text.substr(word_start, offset - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = offset;
    }
    offset = next;
  }
  // A word that runs to the end of the text has no whitespace after it to close it.
  if (word_start != std::string_view::npos) parts.push_back(text.substr(word_start));
  return parts;
}

// Text of nothing but whitespace gives an empty view, as `start` meets `end` and the second loop
// does not run.
std::string_view trim_ascii_whitespace(std::string_view text) {
  std::size_t start = 0;
  std::size_t end = text.size();
  while (start < end && is_ascii_whitespace_byte(text[start])) ++start;
  while (end > start && is_ascii_whitespace_byte(text[end - 1])) --end;
  return text.substr(start, end - start);
}

std::size_t count_scalar_values(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t offset = 0; offset < text.size(); offset = next_boundary(text, offset)) ++count;
  return count;
}

// The loop has no step of its own, because decode_utf8_at moves `offset`. Values from U+10000 up
// need a surrogate pair, so "a" followed by U+1F600 counts 1 + 2 = 3.
std::size_t count_utf16_units(std::string_view text) {
  std::size_t count = 0;
  std::size_t offset = 0;
  while (offset < text.size()) count += decode_utf8_at(text, offset) >= 0x10000 ? 2 : 1;
  return count;
}

char32_t decode_utf8_at(std::string_view text, std::size_t& offset) {
  // At the end of the text U+FFFD is returned and `offset` stays put, so callers must loop on the
  // offset and not on the value.
  if (offset >= text.size()) return kReplacementCharacter;
  auto const* bytes = reinterpret_cast<std::uint8_t const*>(text.data() + offset);
  auto const window = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - offset, 4));
  std::int32_t next = 0;
  UChar32 decoded = 0;
  U8_NEXT_OR_FFFD(bytes, next, window, decoded);
  offset += static_cast<std::size_t>(next);
  return static_cast<char32_t>(decoded);
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF have no valid UTF-8 form, so they are replaced before
  // encoding.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementCharacter;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // For U+20AC the three bytes are E0 | 2 = E2, 80 | 02 = 82 and 80 | 2C = AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// Bytes outside A-Z and a-z must match exactly, so accented letters differing in case are unequal.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

std::string unicode_lowercase(std::string_view text) { return map_case(text, CaseDirection::Lower); }

std::string unicode_uppercase(std::string_view text) { return map_case(text, CaseDirection::Upper); }

// Goes through UTF-16: ICU fills `units`, then the loop below encodes them as UTF-8. If the
// converter cannot be opened or fails, the bytes are read as UTF-8 instead.
std::string decode_gb18030_lossy(std::string_view bytes) {
  if (bytes.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open("GB18030", &status));
  if (U_FAILURE(status)) return utf8_lossy(bytes);
  ucnv_setToUCallBack(converter.get(), substitute_replacement_character, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return utf8_lossy(bytes);

  // One unit per input byte plus one for the terminator; the overflow branch below handles a
  // result that needs more.
  std::u16string units(bytes.size() + 1, u'\0');
  auto convert = [&] {
    return ucnv_toUChars(converter.get(), units.data(), static_cast<std::int32_t>(units.size()), bytes.data(),
                         static_cast<std::int32_t>(bytes.size()), &status);
  };
  std::int32_t length = convert();
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    units.assign(static_cast<std::size_t>(length) + 1, u'\0');
    status = U_ZERO_ERROR;
    ucnv_reset(converter.get());
    length = convert();
  }
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return utf8_lossy(bytes);
  units.resize(static_cast<std::size_t>(length));

  std::string out;
  // Three bytes per unit is the upper bound: a single unit encodes to at most three, and a
  // surrogate pair, two units, to four.
  out.reserve(units.size() * 3);
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A
      // surrogate without its partner skips this step and append_utf8 turns it into U+FFFD.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(out, c);
  }
  return out;
}

// Cuts only at boundaries, so no character is split; text with fewer scalars comes back whole.
std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars) {
  std::size_t offset = 0;
  for (std::size_t count = 0; count < max_scalars && offset < text.size(); ++count) {
    offset = next_boundary(text, offset);
  }
  return text.substr(0, offset);
}

}  // namespace orv
