#pragma once

// The reply of an application's accessibility cache (org.a11y.atspi.Cache GetItems): every accessible object
// the application knows, with its place in the tree and what a walk reads of it, in one message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct _GVariant;

namespace pf {

// Texts read from an application (names, descriptions, attribute values, element text) are cut to this many
// bytes, at a character boundary: an application may answer with any length, and each text is copied into
// records, outlines and answer lines; no name a person reads comes near this.
inline constexpr std::size_t kElementTextBytes = 64 * 1024;

// `text` cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string bounded_text(std::string_view text, std::size_t limit = kElementTextBytes);

struct CacheItem {
  std::string bus_name;  // the object's own reference
  std::string path;
  std::string parent_bus_name;  // empty, or the null path, at the top
  std::string parent_path;
  std::int32_t index_in_parent = -1;
  std::int32_t child_count = 0;
  std::vector<std::string> interfaces;  // as libatspi names them: "Text", not "org.a11y.atspi.Text"
  std::string name;
  std::uint32_t role = 0;
  std::string description;
  std::array<std::uint32_t, 2> states{};  // the state bits, two words
};

// What a cache reply may hold before it is not used: an application of more objects than this (a browser
// with many pages) is walked instead.
struct CacheBounds {
  std::size_t max_items = 20000;
  std::size_t max_bytes = 16 * 1024 * 1024;
};

// The most interface names kept of an object, where it lists more.
inline constexpr std::size_t kInterfaceNames = 64;

// An interface as libatspi names it ("org.a11y.atspi.Text" is "Text"), at most 255 bytes as a D-Bus name is.
std::string atspi_interface_name(std::string_view name);

// The type of a GetItems reply.
inline constexpr char kCacheReplyType[] = "(a((so)(so)(so)iiassusau))";

// The items of a GetItems reply, or nothing when the reply is not of that type or over `bounds` (its size or
// its count). Texts are bounded (`bounded_text`), interface lists to 64 names; items without a path are left out.
std::optional<std::vector<CacheItem>> decode_cache_items(::_GVariant* reply, CacheBounds bounds = {});

}  // namespace pf
