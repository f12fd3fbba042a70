// The reference parser's outputs as the extraction reads them back: the first byte picks the exit code (0, 1
// or killed), the rest is split at the first NUL into standard output and standard error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "support/text.h"
#include "workspace/reference_extraction.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size == 0 || size > orv::kReferenceParserOutputMaxBytes) return 0;  // the run keeps no more than this
  orv::ExitStatus status;
  switch (data[0] % 3) {
    case 0: status.code = 0; break;
    case 1: status.code = 1; break;
    default: status.signal = 9; break;
  }
  auto const rest = orv::fuzz::as_text(data + 1, size - 1);
  auto const split = rest.find('\0');
  auto const out = rest.substr(0, split);
  auto const err = split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);
  auto reference = orv::read_reference_parser_output("a.pdf", "pdf", status, out, err);
  if (!reference) return 0;
  ORV_FUZZ_CHECK(status.code == 0);
  ORV_FUZZ_CHECK(orv::is_valid_utf8(reference->text));
  ORV_FUZZ_CHECK(orv::count_scalar_values(reference->text) <=
                 orv::kReferenceTextMaxChars + orv::count_scalar_values(orv::kReferenceTruncationMarker));
  ORV_FUZZ_CHECK(!reference->image_data_url);
  return 0;
}
