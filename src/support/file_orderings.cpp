/*
 * Orders file names and paths the same way regardless of locale or the signedness of char.
 * path_less() splits both paths into components and compares them pairwise, using
 * entry_name_less() for names.
 */
#include "support/file_orderings.h"

#include <algorithm>
#include <string>
#include <vector>

namespace orv {

namespace {

// Kinds in their sort order.
enum class ComponentKind { Root, Current, Parent, Name };

// `text` is a view into the path being compared, which must outlive the component.
struct Component {
  ComponentKind kind;
  std::string_view text;
};

// "\\" separates like "/": skill and extension file lists written on Windows compare the same here.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// Works on the text alone and does not resolve "..". "./a//b/./c" gives Current, a, b, c; "/./a"
// gives Root, a; "a/" equals "a".
std::vector<Component> path_components(std::string_view text) {
  std::vector<Component> out;
  std::size_t index = 0;
  if (!text.empty() && is_separator(text[0])) {
    out.push_back({ComponentKind::Root, {}});
    while (index < text.size() && is_separator(text[index])) ++index;
  }
  bool first = out.empty();
  while (index < text.size()) {
    auto const end = std::min(text.find_first_of("/\\", index), text.size());
    auto const part = text.substr(index, end - index);
    if (part == ".") {
      if (first) out.push_back({ComponentKind::Current, part});
    } else if (part == "..") {
      out.push_back({ComponentKind::Parent, part});
    } else if (!part.empty()) {
      out.push_back({ComponentKind::Name, part});
    }
    // Also set after a leading ".", so "././a" keeps only one Current.
    if (!part.empty()) first = false;
    index = end;
    while (index < text.size() && is_separator(text[index])) ++index;
  }
  return out;
}

}  // namespace

bool entry_name_less(std::string_view a, std::string_view b) {
  // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and sort before ASCII
  // without the casts.
  return std::ranges::lexicographical_compare(a, b, [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

bool path_less(std::filesystem::path const& a, std::filesystem::path const& b) {
  auto const& a_text = a.native();
  auto const& b_text = b.native();
  auto const left = path_components(a_text);
  auto const right = path_components(b_text);
  return std::ranges::lexicographical_compare(left, right, [](Component const& x, Component const& y) {
    if (x.kind != y.kind) return x.kind < y.kind;
    // Two components of the same kind other than Name are equal, so the comparison moves on to the
    // next pair.
    return x.kind == ComponentKind::Name && entry_name_less(x.text, y.text);
  });
}

}  // namespace orv
