/*
 * Turns one accessibility cache reply, already received as a GVariant, into plain records that own
 * their strings. The decoder checks the whole reply first, then unpacks each entry by position,
 * passing references, names and descriptions through the same byte cutter. Nothing is kept between
 * calls, and the caller still owns the reply afterwards.
 */
#include "atspi_cache.h"

#include <glib.h>

namespace pf {

std::string bounded_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) {
    return std::string(text);
  }
  // `text[end]` is the first byte left out, so a continuation byte there means the cut splits a
  // sequence. With "aé" (61 C3 A9) and limit 2, `text[2]` is A9, `end` drops to 1, and "a" is
  // returned.
  std::size_t end = limit;
  // Back to the first byte of the sequence the limit falls in (at most three continuation bytes).
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back) {
    --end;
  }
  return std::string(text.substr(0, end));
}

// A name without the prefix is kept whole. Interface checks compare short names such as "Value",
// so cached names must take the same form as those read live.
std::string atspi_interface_name(std::string_view name) {
  constexpr std::string_view prefix = "org.a11y.atspi.";
  if (name.starts_with(prefix)) {
    name.remove_prefix(prefix.size());
  }
  return bounded_text(name, 255);
}

namespace {

void read_reference(GVariant* item, gsize index, std::string& bus_name, std::string& path) {
  GVariant* reference = g_variant_get_child_value(item, index);
  char const* name = nullptr;
  char const* object = nullptr;
  // The `&` formats lend pointers into `reference`, so both strings are copied before it is
  // released.
  g_variant_get(reference, "(&s&o)", &name, &object);
  bus_name = bounded_text(name ? name : "", 255);  // a bus name is at most 255 bytes
  path = bounded_text(object ? object : "", 4096);
  g_variant_unref(reference);
}

}  // namespace

std::optional<std::vector<CacheItem>> decode_cache_items(GVariant* reply, CacheBounds bounds) {
  // The type check must precede the unpacking: the fixed child indexes and typed getters below
  // rely on it.
  if (reply == nullptr || !g_variant_is_of_type(reply, G_VARIANT_TYPE(kCacheReplyType)) || g_variant_get_size(reply) > bounds.max_bytes) {
    return std::nullopt;
  }
  GVariant* list = g_variant_get_child_value(reply, 0);
  gsize const count = g_variant_n_children(list);
  // Checked before `reserve`, so the reply's own count cannot size the allocation beyond the
  // bound.
  if (count > bounds.max_items) {
    g_variant_unref(list);
    return std::nullopt;
  }
  std::vector<CacheItem> items;
  items.reserve(count);
  for (gsize i = 0; i < count; ++i) {
    GVariant* entry = g_variant_get_child_value(list, i);
    CacheItem item;
    read_reference(entry, 0, item.bus_name, item.path);
    // The entry's second reference is read but not stored in the item.
    std::string app_bus_name;
    std::string app_path;
    read_reference(entry, 1, app_bus_name, app_path);
    read_reference(entry, 2, item.parent_bus_name, item.parent_path);
    GVariant* value = g_variant_get_child_value(entry, 3);
    item.index_in_parent = g_variant_get_int32(value);
    g_variant_unref(value);
    value = g_variant_get_child_value(entry, 4);
    item.child_count = g_variant_get_int32(value);
    g_variant_unref(value);
    GVariant* interfaces = g_variant_get_child_value(entry, 5);
    for (gsize n = 0; n < g_variant_n_children(interfaces) && n < kInterfaceNames; ++n) {
      char const* name = nullptr;
      g_variant_get_child(interfaces, n, "&s", &name);
      item.interfaces.push_back(atspi_interface_name(name ? name : ""));
    }
    g_variant_unref(interfaces);
    value = g_variant_get_child_value(entry, 6);
    item.name = bounded_text(g_variant_get_string(value, nullptr));
    g_variant_unref(value);
    value = g_variant_get_child_value(entry, 7);
    item.role = g_variant_get_uint32(value);
    g_variant_unref(value);
    value = g_variant_get_child_value(entry, 8);
    item.description = bounded_text(g_variant_get_string(value, nullptr));
    g_variant_unref(value);
    GVariant* words = g_variant_get_child_value(entry, 9);
    gsize word_count = 0;
    auto const* bits = static_cast<guint32 const*>(g_variant_get_fixed_array(words, &word_count, sizeof(guint32)));
    // Missing words stay zero, and words past the second are ignored.
    for (gsize w = 0; w < word_count && w < item.states.size(); ++w) {
      item.states[w] = bits[w];
    }
    g_variant_unref(words);
    g_variant_unref(entry);
    // An item needs both halves of its reference, so the result may hold fewer than `count` items;
    // an empty list gives an empty vector, not nullopt.
    if (!item.path.empty() && !item.bus_name.empty()) {
      items.push_back(std::move(item));
    }
  }
  g_variant_unref(list);
  return items;
}

}  // namespace pf
