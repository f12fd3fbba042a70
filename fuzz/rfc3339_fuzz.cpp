// RFC 3339 times: a parsed time printed with all nine fraction digits reads back to the same instant, with
// either separator rule.
#include "fuzz_support.h"
#include "support/clock.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace orv;
  std::string_view const text = fuzz::as_text(data, size);
  auto const strict = parse_rfc3339(text, Rfc3339Separator::T);
  auto const lenient = parse_rfc3339(text, Rfc3339Separator::TOrSpace);
  if (strict) ORV_FUZZ_CHECK(lenient == strict);
  for (auto const& time : {strict, lenient}) {
    if (!time) continue;
    std::string const printed = format_rfc3339(*time, 9);
    auto const again = parse_rfc3339(printed);
    ORV_FUZZ_CHECK(again.has_value() && *again == *time);
    (void)format_rfc3339(*time, 3);
    (void)unix_millis(*time);
    (void)filetime_from(*time);
  }
  return 0;
}
