#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace orv {

// The WHATWG percent-encode sets. Each contains the ones before it, except that Fragment alone has '`'
// below Path and SpecialQuery alone has '\'' below FormUrlencoded.
enum class PercentEncodeSet {
  C0Control,       // C0 controls and bytes above 0x7E
  Fragment,        // + space " < > `
  Query,           // C0Control + space " # < >
  SpecialQuery,    // Query + '
  Path,            // Query + ? ` { }  ('^' stays unencoded, as in Node)
  Userinfo,        // Path + / : ; = @ [ \ ] ^ |
  Component,       // Userinfo + $ % & + ,  (encodeURIComponent minus ! ' ( ) ~)
  FormUrlencoded,  // Component + ! ' ( ) ~  (only alphanumerics * - . _ stay)
};

bool in_percent_encode_set(unsigned char byte, PercentEncodeSet set);
// Every byte in `set` becomes "%XX" (upper-case hex); the input is taken as UTF-8 bytes.
std::string percent_encode(std::string_view bytes, PercentEncodeSet set);
// WHATWG percent-decode: "%XX" becomes its byte; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);
// Refuses a '%' that is not followed by two hex digits ("%zz", "%4", a lone "%"). The result is bytes;
// callers that need text check it with is_valid_utf8.
Result<std::string> percent_decode_strict(std::string_view text);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded parsing: '&'-separated, '+' as space, percent-decoded; bytes that
// are not UTF-8 become U+FFFD. Empty sequences are skipped; a sequence without '=' has an empty value.
FormPairs form_urlencoded_parse(std::string_view input);
// One name or value: the FormUrlencoded set, with space as '+'.
std::string form_urlencoded_encode(std::string_view text);
std::string form_urlencoded_serialize(FormPairs const& pairs);

}  // namespace orv
