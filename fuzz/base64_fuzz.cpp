// Strict base64: exactly one text per byte string, so a decoded text encodes back to itself and encoded bytes
// decode back to themselves.
#include "fuzz_support.h"
#include "support/base64.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace orv;
  std::string_view const text = fuzz::as_text(data, size);
  if (auto const decoded = base64_decode_strict(text)) {
    ORV_FUZZ_CHECK(base64_encode(std::span<std::uint8_t const>(*decoded)) == text);
  }
  std::string const encoded = base64_encode(std::span<std::uint8_t const>(data, size));
  auto const back = base64_decode_strict(encoded);
  ORV_FUZZ_CHECK(back.has_value() && back->size() == size && std::equal(back->begin(), back->end(), data));
  std::string const url = base64url_encode_unpadded(std::span<std::uint8_t const>(data, size));
  ORV_FUZZ_CHECK(url.find_first_of("+/=") == std::string::npos);
  return 0;
}
