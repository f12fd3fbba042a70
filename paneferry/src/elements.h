#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pf {

// A failure of the accessibility layer: the platform's error text, which the callers prefix with the name of
// the call ("FindAll: {}", "Invoke: {}", ...).
template <typename T>
using ElementResult = std::expected<T, std::string>;

// An element of one open session; only meaningful to the session that gave it out.
using ElementId = std::uint64_t;

struct ElementRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

enum class ElementPattern { invoke, toggle, selection_item, expand_collapse, legacy, value, text, scroll };
enum class ToggleState { off, on, indeterminate };
// The platform's scroll amounts: one small step back, none, one small step forward.
enum class ScrollAmount { small_decrement = 1, no_amount = 2, small_increment = 4 };

struct ValuePattern {
  std::optional<std::string> value;  // none when the read failed
  std::optional<bool> read_only;     // none when the read failed
};

// One open connection to the accessibility tree of one window. Every read answers "nothing" when it fails;
// only the calls whose failure the callers report carry the error text. Not thread-safe: a session is used
// by one operation at a time.
class ElementSession {
 public:
  virtual ~ElementSession() = default;

  virtual ElementId root() = 0;
  // The element and its descendants, the element first, in the platform's order. A descendant that is not
  // shown is left out with its whole subtree (the items of a closed menu, the rows scrolled out of a list),
  // so the walk's budget goes to what the window shows.
  // The walk stops once it holds `limit` elements.
  virtual ElementResult<std::vector<ElementId>> find_all(ElementId root, std::size_t limit = SIZE_MAX) = 0;
  // A hint that the properties of `elements` are about to be read: a backend may read them all at once.
  virtual void prefetch(std::span<ElementId const> elements) { (void)elements; }
  virtual std::optional<ElementId> find_first_by_automation_id(ElementId root, std::string const& automation_id) = 0;
  virtual std::optional<ElementId> parent(ElementId element) = 0;
  virtual ElementResult<ElementId> element_at_point(std::int32_t x, std::int32_t y) = 0;

  virtual std::optional<std::vector<std::int32_t>> runtime_id(ElementId element) = 0;
  // The outline's role name; nothing when the element's type cannot be read.
  virtual std::optional<std::string> role(ElementId element) = 0;
  virtual std::optional<std::string> name(ElementId element) = 0;
  virtual std::optional<std::string> automation_id(ElementId element) = 0;
  virtual std::optional<std::string> class_name(ElementId element) = 0;
  virtual ElementResult<ElementRect> bounds(ElementId element) = 0;
  virtual std::optional<bool> offscreen(ElementId element) = 0;
  virtual std::optional<bool> enabled(ElementId element) = 0;
  virtual std::optional<bool> keyboard_focusable(ElementId element) = 0;
  virtual std::optional<bool> password(ElementId element) = 0;

  virtual bool has_pattern(ElementId element, ElementPattern pattern) = 0;
  virtual std::optional<ValuePattern> value_pattern(ElementId element) = 0;  // none: no Value pattern
  virtual std::optional<std::string> whole_text(ElementId element) = 0;      // none: no Text pattern or failed
  virtual std::optional<std::string> default_action(ElementId element) = 0;

  virtual ElementResult<void> set_focus(ElementId element) = 0;
  virtual ElementResult<void> invoke(ElementId element) = 0;
  virtual ElementResult<void> toggle(ElementId element) = 0;
  virtual std::optional<ToggleState> toggle_state(ElementId element) = 0;
  virtual ElementResult<void> select(ElementId element) = 0;
  virtual std::optional<bool> is_selected(ElementId element) = 0;
  virtual ElementResult<void> expand(ElementId element) = 0;
  virtual ElementResult<void> do_default_action(ElementId element) = 0;
  virtual ElementResult<void> scroll(ElementId element, ScrollAmount horizontal, ScrollAmount vertical) = 0;
  virtual ElementResult<void> set_value(ElementId element, std::string const& value) = 0;
};

}  // namespace pf
