/*
 * Models an accessibility tree that tests fill in by hand, behind the same interface as a real
 * element session. SimElement holds the data and switches that make reads fail, operations fail,
 * or operations succeed without effect. SimElementSession owns a vector of them, answers most
 * reads straight from the fields, and sends operations through one private helper that logs them.
 * Tests prepare the elements first, then run code against the session and look at its call log,
 * walk count and elements.
 */
#pragma once

#include "elements.h"

#include <set>
#include <string>
#include <vector>

namespace pf {

// One element of a simulated accessibility tree. An empty optional is a read that fails.
struct SimElement {
  std::optional<std::size_t> parent;  // index in the tree; none for the root
  // The default is a successful read of an empty id, which differs from nullopt, a read that
  // fails.
  std::optional<std::vector<std::int32_t>> runtime_id = std::vector<std::int32_t>{};
  std::optional<std::string> role = std::string{"pane"};
  std::string name, automation_id, class_name;
  // Without a rectangle, bounds returns an error and the hit test passes over the element.
  std::optional<ElementRect> rect = ElementRect{0, 0, 10, 10};
  // An offscreen element hides its whole subtree from find_all unless the walk starts at it.
  bool offscreen = false, enabled = true, focusable = false, password = false;
  // Decides what has_pattern answers and whether value_pattern has a value. The operations don't
  // consult it, so invoke succeeds without the invoke pattern unless fail is set.
  std::set<ElementPattern> patterns;
  std::string value;              // the Value pattern's value, when it has one
  bool read_only = false;
  bool ignores_writes = false;    // a write reports success and changes nothing
  std::optional<std::string> text;
  std::string default_action;
  ToggleState toggle = ToggleState::off;
  bool selected = false;
  bool select_sticks = true;      // false: a select reports success and the element stays unselected
  std::optional<std::string> fail;  // every operation on the element fails with this text
};

// A simulated accessibility tree; its element ids are indices. It records the operations done on it.
class SimElementSession final : public ElementSession {
 public:
  // Takes the elements by value and keeps them; root is the index that root() reports and where
  // the hit test starts.
  explicit SimElementSession(std::vector<SimElement> elements, std::size_t root = 0);

  ElementId root() override { return root_; }
  ElementResult<std::vector<ElementId>> find_all(ElementId root, std::size_t limit = SIZE_MAX) override;
  std::optional<ElementId> find_first_by_automation_id(ElementId root, std::string const& automation_id) override;
  std::optional<ElementId> parent(ElementId element) override;
  ElementResult<ElementId> element_at_point(std::int32_t x, std::int32_t y) override;

  std::optional<std::vector<std::int32_t>> runtime_id(ElementId element) override { return at(element).runtime_id; }
  std::optional<std::string> role(ElementId element) override { return at(element).role; }
  // Name, automation id, class name and the flags are plain fields, so these reads give a value
  // even when it is empty or false.
  std::optional<std::string> name(ElementId element) override { return at(element).name; }
  std::optional<std::string> automation_id(ElementId element) override { return at(element).automation_id; }
  std::optional<std::string> class_name(ElementId element) override { return at(element).class_name; }
  ElementResult<ElementRect> bounds(ElementId element) override;
  std::optional<bool> offscreen(ElementId element) override { return at(element).offscreen; }
  std::optional<bool> enabled(ElementId element) override { return at(element).enabled; }
  std::optional<bool> keyboard_focusable(ElementId element) override { return at(element).focusable; }
  std::optional<bool> password(ElementId element) override { return at(element).password; }

  bool has_pattern(ElementId element, ElementPattern pattern) override { return at(element).patterns.contains(pattern); }
  std::optional<ValuePattern> value_pattern(ElementId element) override;
  std::optional<std::string> whole_text(ElementId element) override { return at(element).text; }
  std::optional<std::string> default_action(ElementId element) override { return at(element).default_action; }

  // Focus, invoke, expand and the default action leave no state behind; the log entry is their
  // only trace.
  ElementResult<void> set_focus(ElementId element) override { return done(element, "focus"); }
  ElementResult<void> invoke(ElementId element) override { return done(element, "invoke"); }
  ElementResult<void> toggle(ElementId element) override;
  std::optional<ToggleState> toggle_state(ElementId element) override { return at(element).toggle; }
  ElementResult<void> select(ElementId element) override;
  std::optional<bool> is_selected(ElementId element) override { return at(element).selected; }
  ElementResult<void> expand(ElementId element) override { return done(element, "expand"); }
  ElementResult<void> do_default_action(ElementId element) override { return done(element, "defaultAction"); }
  ElementResult<void> scroll(ElementId element, ScrollAmount horizontal, ScrollAmount vertical) override;
  ElementResult<void> set_value(ElementId element, std::string const& value) override;

  // "invoke 3", "scroll 2 4 2", ... in order.
  std::vector<std::string> const& calls() const { return calls_; }
  // Writable, so a test can change fields between calls. The child lists are built once in the
  // constructor, so a changed parent link or an added element does not reach find_all.
  std::vector<SimElement>& elements() { return elements_; }
  std::size_t find_all_calls() const { return find_all_calls_; }

 private:
  // Checked access: an id outside the tree throws std::out_of_range.
  SimElement& at(ElementId element) { return elements_.at(element); }
  ElementResult<void> done(ElementId element, std::string const& what);

  // Must stay declared before children_, whose size is initialised from it.
  std::vector<SimElement> elements_;
  // For each index, the indices of its children in ascending order.
  std::vector<std::vector<std::size_t>> children_;
  std::size_t root_;
  std::vector<std::string> calls_;
  std::size_t find_all_calls_ = 0;
};

}  // namespace pf
