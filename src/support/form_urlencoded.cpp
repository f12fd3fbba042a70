/*
 * Percent-encodes and decodes bytes, and builds form parsing and serializing on top of that.
 * Encoding asks in_percent_encode_set about each byte, while both decoders share escaped_byte_at
 * and differ only in how they treat a malformed escape. Form parsing splits into pairs before
 * decoding, so an escaped '&' or '=' remains part of a name or value.
 */
#include "support/form_urlencoded.h"

#include <fmt/core.h>

#include "support/hex.h"
#include "support/text.h"

namespace orv {
namespace {

// The byte pair at `i` + 1 as one byte, or -1 when `i` does not start a valid escape.
int escaped_byte_at(std::string_view text, std::size_t i) {
  // Both digits must lie within the text: "%4" fails this test, while "%41" gives 4 * 16 + 1 = 65,
  // the letter A.
  if (text[i] != '%' || i + 2 >= text.size()) return -1;
  int const high = hex_digit_value(text[i + 1]);
  int const low = hex_digit_value(text[i + 2]);
  if (high < 0 || low < 0) return -1;
  return high * 16 + low;
}

void append_escaped(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

std::string decode_form_component(std::string_view text) {
  // Plus signs are replaced before decoding, so a "%2B" still comes out as a real plus.
  std::string plus_as_space(text);
  for (char& c : plus_as_space) {
    if (c == '+') c = ' ';
  }
  // The UTF-8 repair comes last because one character may be spread over several escapes, as in
  // "%C3%A9".
  return utf8_lossy(percent_decode(plus_as_space));
}

}  // namespace

bool in_percent_encode_set(unsigned char byte, PercentEncodeSet set) {
  using enum PercentEncodeSet;
  if (byte < 0x20 || byte > 0x7E) return true;
  auto const c = static_cast<char>(byte);
  // Apart from the two noted cases, each set in the enumeration contains the ones before it.
  auto const at_least = [set](PercentEncodeSet level) { return set >= level; };
  switch (c) {
    case ' ':
    case '"':
    case '<':
    case '>':
      return at_least(Fragment);
    case '`':
      return set == Fragment || at_least(Path);
    case '#':
      return at_least(Query);
    case '\'':
      return set == SpecialQuery || set == FormUrlencoded;
    case '?':
    case '{':
    case '}':
      return at_least(Path);
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return at_least(Userinfo);
    case '$':
    case '%':
    case '&':
    case '+':
    case ',':
      // Sets below Component leave '%' alone, so existing escapes pass through: "%20" stays as it
      // is with Path but becomes "%2520" with Component.
      return at_least(Component);
    case '!':
    case '(':
    case ')':
    case '~':
      return set == FormUrlencoded;
    default:
      return false;
  }
}

std::string percent_encode(std::string_view bytes, PercentEncodeSet set) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto const byte = static_cast<unsigned char>(c);
    if (in_percent_encode_set(byte, set)) {
      append_escaped(out, byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (int const byte = escaped_byte_at(text, i); byte >= 0) {
      out += static_cast<char>(byte);
      // Skips the two digits, and the loop steps past the '%'. Decoded output is not scanned
      // again, so "%2541" becomes "%41" and not "A".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Result<std::string> percent_decode_strict(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    int const byte = escaped_byte_at(text, i);
    if (byte < 0) return fail(fmt::format("invalid percent-encoding at byte {}", i));
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

FormPairs form_urlencoded_parse(std::string_view input) {
  FormPairs pairs;
  while (!input.empty()) {
    std::size_t const amp = input.find('&');
    std::string_view const sequence = input.substr(0, amp);
    // Without the npos case, npos + 1 would wrap to 0 and the same input would be parsed forever.
    input = amp == std::string_view::npos ? std::string_view{} : input.substr(amp + 1);
    if (sequence.empty()) continue;
    // Only the first '=' separates: "a=b=c" gives the name "a" and the value "b=c".
    std::size_t const eq = sequence.find('=');
    std::string_view const name = sequence.substr(0, eq);
    std::string_view const value =
        eq == std::string_view::npos ? std::string_view{} : sequence.substr(eq + 1);
    pairs.emplace_back(decode_form_component(name), decode_form_component(value));
  }
  return pairs;
}

std::string form_urlencoded_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto const byte = static_cast<unsigned char>(c);
    // Tested before the set, which also contains the space and would turn it into "%20".
    if (c == ' ') {
      out += '+';
    } else if (in_percent_encode_set(byte, PercentEncodeSet::FormUrlencoded)) {
      append_escaped(out, byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::string form_urlencoded_serialize(FormPairs const& pairs) {
  std::string out;
  bool first = true;
  for (auto const& [name, value] : pairs) {
    if (!first) out += '&';
    first = false;
    out += form_urlencoded_encode(name);
    // Written for an empty value too, so a name "a" without a value becomes "a=".
    out += '=';
    out += form_urlencoded_encode(value);
  }
  return out;
}

}  // namespace orv
