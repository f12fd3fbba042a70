// paneferry's reading of an application's accessibility cache: any bytes, taken as the serialized reply of
// its type as GLib takes a message it cannot trust, decode within the bounds or not at all, and every text
// decoded is bounded and still whole UTF-8.
#include "atspi_cache.h"
#include "fuzz_check.h"
#include "text.h"

#include <glib.h>

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace pf;
  // The bounds made small, so that the fuzzer reaches them.
  pf::CacheBounds const bounds{.max_items = 64, .max_bytes = 64 * 1024};
  GBytes* bytes = g_bytes_new(data, size);
  GVariant* reply = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(kCacheReplyType), bytes, FALSE));
  g_bytes_unref(bytes);
  auto const items = decode_cache_items(reply, bounds);
  if (items) {
    ORV_FUZZ_CHECK(size <= bounds.max_bytes);
    ORV_FUZZ_CHECK(items->size() <= bounds.max_items);
    for (CacheItem const& item : *items) {
      ORV_FUZZ_CHECK(!item.bus_name.empty() && !item.path.empty());
      ORV_FUZZ_CHECK(item.interfaces.size() <= 64);
      for (std::string const* text : {&item.name, &item.description, &item.bus_name, &item.path, &item.parent_path}) {
        ORV_FUZZ_CHECK(text->size() <= kElementTextBytes && is_valid_utf8(*text));
      }
    }
  }
  g_variant_unref(reply);

  // A text cut anywhere is a prefix of it, within the limit, and whole UTF-8 where the text was.
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  std::size_t const limit = size == 0 ? 0 : data[0] % 16;
  std::string const cut = bounded_text(text, limit);
  ORV_FUZZ_CHECK(cut.size() <= limit && text.starts_with(cut));
  ORV_FUZZ_CHECK(!is_valid_utf8(text) || is_valid_utf8(cut));
  ORV_FUZZ_CHECK(cut.size() + 3 >= std::min(limit, size));
  return 0;
}
