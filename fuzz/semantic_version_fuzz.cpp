// Versions as the update feed's manifest names them: a parsed version prints back to the same text, and the
// ordering is a total order consistent with equality.
#include "fuzz_support.h"
#include "host/app_config.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace orv;
  std::string_view const text = fuzz::as_text(data, size);
  std::size_t const cut = text.find('\n');
  std::string_view const first = text.substr(0, cut);
  auto const a = parse_semantic_version(first);
  if (!a) return 0;
  ORV_FUZZ_CHECK(a->to_string() == first);
  ORV_FUZZ_CHECK(compare_semantic_versions(*a, *a) == 0);
  if (cut == std::string_view::npos) return 0;
  auto const b = parse_semantic_version(text.substr(cut + 1));
  if (!b) return 0;
  auto const order = compare_semantic_versions(*a, *b);
  ORV_FUZZ_CHECK(compare_semantic_versions(*b, *a) == (0 <=> order));
  if (a->build == b->build) ORV_FUZZ_CHECK((order == 0) == (*a == *b));
  return 0;
}
