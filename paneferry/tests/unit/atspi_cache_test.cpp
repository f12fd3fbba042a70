// The decoding of an accessibility cache's reply, on replies built here.
#include "atspi_cache.h"
#include "text.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pf {
namespace {

// Builds replies in the layout of an accessibility cache's item list and checks what
// decode_cache_items keeps, drops, refuses and shortens. An Item holds the parts a test varies,
// while reply_of fills in the rest with fixed values that the first test looks for again. The
// caller owns the reply it gets and has to unref it once.
struct Item {
  char const* bus_name;
  char const* path;
  char const* parent_path;
  std::int32_t index;
  std::int32_t children;
  std::string name;
};

// A reply of `items`, all of one application, with two interfaces and the states words 0x4000_0001, 0x2.
GVariant* reply_of(std::vector<Item> const& items) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a((so)(so)(so)iiassusau)"));
  // The null at the end is required: the ^as in the format reads the array up to it.
  char const* interfaces[] = {"org.a11y.atspi.Accessible", "org.a11y.atspi.Text", nullptr};
  guint32 const states[] = {0x40000001U, 0x2U};
  for (Item const& item : items) {
    // The application and the parent always use bus :1.5; only the item's own bus name comes from
    // the test. The @au slot takes over the floating array made for it, so that needs no unref.
    g_variant_builder_add(&list, "((so)(so)(so)ii^assus@au)", item.bus_name, item.path, ":1.5", "/org/a11y/atspi/accessible/root", ":1.5",
                          item.parent_path, item.index, item.children, interfaces, item.name.c_str(), 42U, "described",
                          g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, states, 2, sizeof(guint32)));
  }
  // g_variant_new returns a floating reference. Sinking it makes it an ordinary one, which a
  // single g_variant_unref by the test releases.
  return g_variant_ref_sink(g_variant_new("(@a((so)(so)(so)iiassusau))", g_variant_builder_end(&list)));
}

TEST(PaneferryAtspiCache, DecodesTheTreeAndWhatARecordNeeds) {
  GVariant* reply = reply_of({{":1.5", "/org/a11y/atspi/accessible/root", "/org/a11y/atspi/null", -1, 1, "app"},
                              {":1.5", "/org/a11y/atspi/accessible/7", "/org/a11y/atspi/accessible/root", 0, 0, "Press me"},
                              {"", "/org/a11y/atspi/accessible/8", "/org/a11y/atspi/accessible/root", 1, 0, "nameless"}});
  auto const items = decode_cache_items(reply);
  // Released before the items are examined, so every text checked below has to be a copy and not a
  // pointer into the reply.
  g_variant_unref(reply);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 2U) << "an item of no bus names no object";
  // Position 1, because the decoded items keep the reply's order and the root came first.
  CacheItem const& button = (*items)[1];
  EXPECT_EQ(button.path, "/org/a11y/atspi/accessible/7");
  EXPECT_EQ(button.parent_path, "/org/a11y/atspi/accessible/root");
  EXPECT_EQ(button.parent_bus_name, ":1.5");
  EXPECT_EQ(button.index_in_parent, 0);
  EXPECT_EQ(button.name, "Press me");
  EXPECT_EQ(button.role, 42U);
  EXPECT_EQ(button.description, "described");
  // The reply says org.a11y.atspi.Accessible; the decoded name has lost the common prefix.
  EXPECT_EQ(button.interfaces, (std::vector<std::string>{"Accessible", "Text"}));
  EXPECT_EQ(button.states[0], 0x40000001U);
  EXPECT_EQ(button.states[1], 0x2U);
  EXPECT_EQ((*items)[0].child_count, 1);
}

TEST(PaneferryAtspiCache, RefusesRepliesOverItsBoundsOrOfAnotherForm) {
  // Three items with the same path still count as three: a limit of 3 lets them through and a
  // limit of 2 refuses the whole reply instead of shortening it.
  std::vector<Item> three(3, Item{":1.5", "/org/a11y/atspi/accessible/7", "/org/a11y/atspi/accessible/root", 0, 0, "x"});
  GVariant* reply = reply_of(three);
  // A null builder gives an empty array, so this is a valid value whose type is not the cache's.
  GVariant* other = g_variant_ref_sink(g_variant_new("(a(so))", nullptr));
  EXPECT_TRUE(decode_cache_items(reply, CacheBounds{.max_items = 3}).has_value());
  EXPECT_FALSE(decode_cache_items(reply, CacheBounds{.max_items = 2}).has_value());
  // One byte less than the reply's own size, the tightest bound that must refuse it.
  EXPECT_FALSE(decode_cache_items(reply, CacheBounds{.max_bytes = g_variant_get_size(reply) - 1}).has_value());
  EXPECT_FALSE(decode_cache_items(other).has_value());
  EXPECT_FALSE(decode_cache_items(nullptr).has_value());
  g_variant_unref(other);
  g_variant_unref(reply);
}

TEST(PaneferryAtspiCache, TextsAreCutAtACharacterBoundary) {
  std::string huge;
  while (huge.size() < kElementTextBytes + 10) {
    huge += "\xE2\x9C\x93";  // three bytes: the limit falls inside one
  }
  GVariant* reply = reply_of({{":1.5", "/org/a11y/atspi/accessible/7", "/org/a11y/atspi/accessible/root", 0, 0, huge}});
  auto const items = decode_cache_items(reply);
  g_variant_unref(reply);
  ASSERT_TRUE(items.has_value());
  std::string const& name = (*items)[0].name;
  EXPECT_LE(name.size(), kElementTextBytes);
  // Stepping back to the start of a three-byte character costs at most two bytes, so a shorter
  // result would mean that a whole character was lost needlessly.
  EXPECT_GT(name.size(), kElementTextBytes - 3);
  EXPECT_TRUE(is_valid_utf8(name));

  // The same cut with limits small enough to follow by hand. The last two rows are a pair: at
  // limit 3 the four-byte character is dropped whole, at limit 4 it ends exactly on the limit and
  // stays.
  struct Case {
    std::string text;
    std::size_t limit;
    std::string cut;
  } const cases[] = {
      {"short", 10, "short"},
      {"abcdef", 3, "abc"},
      {"a\xC3\xA9", 2, "a"},                 // inside a two-byte sequence
      {"\xF0\x9F\x98\x80z", 3, ""},          // inside a four-byte one
      {"\xF0\x9F\x98\x80z", 4, "\xF0\x9F\x98\x80"},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(bounded_text(c.text, c.limit), c.cut) << c.text << " at " << c.limit;
  }
}

}  // namespace
}  // namespace pf
