// Form-urlencoding and percent-coding: serialising parsed pairs parses back to the same pairs, encoding then
// decoding gives the bytes back, and the strict decoder agrees with the lenient one where it succeeds.
#include "fuzz_support.h"
#include "support/form_urlencoded.h"
#include "support/text.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace orv;
  std::string_view const input = fuzz::as_text(data, size);

  auto const pairs = form_urlencoded_parse(input);
  for (auto const& [name, value] : pairs) ORV_FUZZ_CHECK(is_valid_utf8(name) && is_valid_utf8(value));
  ORV_FUZZ_CHECK(form_urlencoded_parse(form_urlencoded_serialize(pairs)) == pairs);

  // Sets with '%' encode every byte of the input; the smaller ones leave '%' and what follows it as given, so
  // decoding their output only equals decoding the input.
  std::string const decoded = percent_decode(input);
  for (int set = 0; set <= static_cast<int>(PercentEncodeSet::FormUrlencoded); ++set) {
    auto const encode_set = static_cast<PercentEncodeSet>(set);
    std::string const encoded = percent_encode(input, encode_set);
    if (in_percent_encode_set('%', encode_set)) {
      ORV_FUZZ_CHECK(percent_decode(encoded) == input);
      auto const strict = percent_decode_strict(encoded);
      ORV_FUZZ_CHECK(strict.has_value() && *strict == input);
    } else {
      ORV_FUZZ_CHECK(percent_decode(encoded) == decoded);
    }
  }

  if (auto const strict = percent_decode_strict(input)) ORV_FUZZ_CHECK(*strict == decoded);
  return 0;
}
