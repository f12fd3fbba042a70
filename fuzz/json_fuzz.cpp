// The strict JSON reader: the plain and the ordered document agree, what it accepts prints back to a text it
// reads as the same value, and the byte-array reader accepts only what the document reader reads as bytes.
#include "fuzz_support.h"
#include "support/json.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace orv;
  std::string_view const text = fuzz::as_text(data, size);

  // The program's two uses: the default, and replies that let a repeated key take its last value.
  for (JsonReadOptions const options :
       {JsonReadOptions{}, JsonReadOptions{.max_depth = 128, .allow_duplicate_keys = true}}) {
    auto const plain = parse_json(text, options);
    auto const ordered = parse_ordered_json(text, options);
    ORV_FUZZ_CHECK(plain.has_value() == ordered.has_value());
    if (!plain) {
      ORV_FUZZ_CHECK(plain.error() == ordered.error());
      ORV_FUZZ_CHECK(!plain.error().empty());
      continue;
    }
    ORV_FUZZ_CHECK(Json::parse(to_compact_json(*ordered)) == *plain);

    std::string const compact = to_compact_json(*plain);
    auto const again = parse_json(compact, options);
    ORV_FUZZ_CHECK(again.has_value());
    ORV_FUZZ_CHECK(*again == *plain);
    ORV_FUZZ_CHECK(to_compact_json(*again) == compact);
    auto const pretty = parse_json(to_pretty_json(*plain), options);
    ORV_FUZZ_CHECK(pretty.has_value() && *pretty == *plain);
    (void)json_unexpected_text(*plain);
  }

  auto const bytes = parse_json_byte_array(text);
  if (bytes) {
    auto const document = parse_json(text);
    ORV_FUZZ_CHECK(document.has_value() && document->is_array());
    ORV_FUZZ_CHECK(document->size() == bytes->size());
    for (std::size_t i = 0; i < bytes->size(); ++i) {
      ORV_FUZZ_CHECK((*document)[i].is_number_integer() && (*document)[i].get<std::int64_t>() == (*bytes)[i]);
    }
  }
  return 0;
}
