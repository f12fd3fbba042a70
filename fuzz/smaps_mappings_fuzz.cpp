// The mappings of a process's smaps text: every range given back is a non-empty range named in one header
// line, in the order of the text, and the rasteriser's files are a subset of all files.
#include "fuzz_support.h"
#include "host/idle_mappings.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace orv;
  std::string_view const text = fuzz::as_text(data, size);
  auto const all = clean_file_mappings(text, [](std::string_view) { return true; });
  auto const rasteriser = clean_file_mappings(text, &is_idle_rasteriser_file);
  ORV_FUZZ_CHECK(rasteriser.size() <= all.size());
  ORV_FUZZ_CHECK(all.size() <= static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t next = 0;
  for (AddressRange const& range : rasteriser) {
    ORV_FUZZ_CHECK(range.start < range.end);
    while (next < all.size() && !(all[next] == range)) {
      ++next;
    }
    ORV_FUZZ_CHECK(next < all.size());
    ++next;
  }
  return 0;
}
