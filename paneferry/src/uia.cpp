/*
 * Turns an element session's tree into JSON records, and reads or operates on single elements that
 * are named by runtime id and automation id. Extraction numbers each record through the caller's
 * reference tables and marks records whose descendants fell past the record limit. The hit test,
 * reads and operations take no element id from the caller; they look the element up again in the
 * session first, so a vanished element gives a stale error. Session errors come back prefixed with
 * the name of the call, while most property reads that fail fall back to a default.
 */
#include "uia.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <span>
#include <unordered_set>

namespace pf {
namespace {

// Strips ASCII white space only; used to tell a blank default action from a real one.
std::string trim_ws(std::string const& text) {
  auto const first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// Converting an out-of-range double to an integer is undefined, so NaN becomes 0 and large values
// are clamped before the cast. 2.5 gives 3 and -2.5 gives -3.
std::int32_t saturate_round(double value) {
  if (std::isnan(value)) {
    return 0;
  }
  double const rounded = std::round(value);  // halves away from zero
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(rounded);
}

// Gives texts such as "Invoke: reason", so the caller can see which call failed.
std::unexpected<std::string> failed(std::string_view call, std::string const& error) {
  return std::unexpected(fmt::format("{}: {}", call, error));
}

// Whether `sought` is among the ancestors of `start` within the ancestor depth; never for an empty id.
bool ancestor_has_runtime_id(ElementSession& session, ElementId start, std::vector<std::int32_t> const& sought) {
  // Without this, an ancestor whose id reads as empty would count as a match.
  if (sought.empty()) {
    return false;
  }
  ElementId current = start;
  // The bound also ends the climb if the parent links never reach a root. The start element itself
  // is not compared.
  for (int step = 0; step < kAncestorDepth; ++step) {
    auto const parent = session.parent(current);
    if (!parent) {
      return false;
    }
    // A failed read is an empty optional, which equals no vector, so the climb goes on past it.
    if (read_runtime_id(session, *parent) == sought) {
      return true;
    }
    current = *parent;
  }
  return false;
}

}  // namespace

std::optional<std::vector<std::int32_t>> read_runtime_id(ElementSession& session, ElementId element) {
  return session.runtime_id(element);
}

// Takes the first kRecordLimit elements of the walk, drops those that are unreadable, without area
// or offscreen, and builds a record for each of the rest. There can therefore be fewer records
// than the limit even in a larger tree.
ElementResult<std::vector<Json>> extract_uia_tree(ElementSession& session, ElementId root, ReferenceTables& tables) {
  // One element past the look-ahead window says all the truncation marking needs to know of the rest.
  auto all = session.find_all(root, kRecordLimit + kLookAheadWindow + 1);
  if (!all) {
    return failed("FindAll", all.error());
  }
  std::size_t const n = all->size();
  std::size_t const limit = std::min(n, kRecordLimit);
  // Only the elements that may become records are prefetched, not the look-ahead ones.
  session.prefetch(std::span<ElementId const>(all->data(), limit));
  std::vector<Json> records;
  for (std::size_t i = 0; i < limit; ++i) {
    ElementId const element = (*all)[i];
    Json parent_id = Json::array();
    if (auto const parent = session.parent(element)) {
      // A parent whose id can't be read gives the same empty array as having no parent.
      parent_id = read_runtime_id(session, *parent).value_or(std::vector<std::int32_t>{});
    }
    auto const role = session.role(element);
    // An element whose role or bounds can't be read is skipped; one bad element does not fail the
    // whole extraction.
    if (!role) {
      continue;
    }
    auto const rect = session.bounds(element);
    if (!rect) {
      continue;
    }
    // 64-bit differences: a wrapped 32-bit subtraction must not turn a reversed rectangle into a wide one.
    std::int64_t const width = std::int64_t{rect->right} - rect->left;
    std::int64_t const height = std::int64_t{rect->bottom} - rect->top;
    if (width <= 0 || height <= 0) {
      continue;
    }
    // An unknown offscreen state counts as offscreen, so the element is left out.
    if (session.offscreen(element).value_or(true)) {
      continue;
    }
    // When the read fails, an element counts as enabled but not as focusable or as a password
    // field.
    bool const enabled = session.enabled(element).value_or(true);
    bool const focusable = session.keyboard_focusable(element).value_or(false);
    bool const password = session.password(element).value_or(false);
    std::string value;
    bool writable = true;
    if (auto const pattern = session.value_pattern(element)) {
      value = pattern->value.value_or("");
      // An unreadable read-only flag counts as writable.
      writable = !pattern->read_only.value_or(false);
    }
    bool const invoke = session.has_pattern(element, ElementPattern::invoke);
    bool const toggle = session.has_pattern(element, ElementPattern::toggle);
    bool const select = session.has_pattern(element, ElementPattern::selection_item);
    bool const expand = session.has_pattern(element, ElementPattern::expand_collapse);
    bool const legacy = session.has_pattern(element, ElementPattern::legacy);
    bool const value_available = session.has_pattern(element, ElementPattern::value);
    bool const text = session.has_pattern(element, ElementPattern::text);
    bool const scroll = session.has_pattern(element, ElementPattern::scroll);
    bool default_action = false;
    if (legacy) {
      // The same blank test as in press_element, so canPress does not promise a default action
      // that a press would pass over.
      default_action = !trim_ws(session.default_action(element).value_or("")).empty();
    }
    // Taken only after the filters, so skipped elements use up no numbers. If the counter stands
    // at 7, this record becomes "@e7" and the next one "@e8", also across calls that share the
    // tables.
    std::uint64_t const number = tables.nextElementNumber++;
    tables.elementNumbers[number] = 0;
    Json record = Json::object();
    record["ref"] = fmt::format("@e{}", number);
    record["role"] = *role;
    record["label"] = session.name(element).value_or("");
    record["automationId"] = session.automation_id(element).value_or("");
    record["className"] = session.class_name(element).value_or("");
    record["value"] = value;
    record["runtimeId"] = read_runtime_id(session, element).value_or(std::vector<std::int32_t>{});
    record["parentRuntimeId"] = std::move(parent_id);
    record["isPassword"] = password;
    record["bounds"] = {{"x", rect->left}, {"y", rect->top}, {"width", width}, {"height", height}};
    record["capabilities"] = {
        {"isEnabled", enabled},
        {"isOffscreen", false},
        {"isKeyboardFocusable", focusable},
        {"canInvoke", invoke},
        {"canPress", invoke || toggle || select || expand || default_action},
        {"canSetValue", (value_available && writable) || text},
        {"canScroll", scroll},
    };
    records.push_back(std::move(record));
  }

  // Marks the records whose subtree goes on beyond the limit. Elements past it are looked at only
  // as far as the window reaches, and the "truncated" field is added only where it is true.
  if (n > kRecordLimit) {
    // Turns the id stored in a record back into numbers, so that it gets the same text key as an
    // id read from the session.
    auto const key_of = [](Json const& id) {
      std::vector<std::int32_t> numbers;
      for (Json const& entry : id) {
        if (entry.is_number_integer()) {
          numbers.push_back(entry.get<std::int32_t>());
        }
      }
      return runtime_id_text(numbers);
    };
    std::unordered_set<std::string> keys;
    for (Json const& record : records) {
      // An element without a runtime id has the empty key; it names no element, so it marks nothing.
      if (std::string key = key_of(record["runtimeId"]); !key.empty()) {
        keys.insert(std::move(key));
      }
    }
    std::set<std::string> truncated;
    std::size_t const end = std::min(n, kRecordLimit + kLookAheadWindow);
    // Climbs from each element in the window to its nearest recorded ancestor and marks that one
    // alone. If the parent was skipped for having no area but the grandparent has a record, the
    // grandparent is marked.
    for (std::size_t i = kRecordLimit; i < end; ++i) {
      ElementId current = (*all)[i];
      for (int step = 0; step < kAncestorDepth; ++step) {
        auto const parent = session.parent(current);
        if (!parent) {
          break;
        }
        auto const id = read_runtime_id(session, *parent);
        if (id) {
          if (std::string key = runtime_id_text(*id); keys.contains(key)) {
            truncated.insert(std::move(key));
            break;
          }
        }
        // Reached when this ancestor has no record or its id can't be read, so the search goes on
        // one level up.
        current = *parent;
      }
    }
    // True only when the walk returned the one extra element. What lies past the window was not
    // examined, so the root is marked to stand for it.
    if (n > kRecordLimit + kLookAheadWindow) {
      if (auto const id = read_runtime_id(session, root); id && !id->empty()) {
        truncated.insert(runtime_id_text(*id));
      }
    }
    for (Json& record : records) {
      // An id in the set without a record, such as that of a skipped root, marks nothing.
      if (std::string const key = key_of(record["runtimeId"]); !key.empty() && truncated.contains(key)) {
        record["truncated"] = true;
      }
    }
  }
  return records;
}

// Tries the cheap lookups first: the root, then the session's own automation id search, and only
// then a walk over the tree. A runtime id match found in the walk wins over an automation id
// match, wherever the two stand in it.
ElementResult<ElementId> find_element_by_runtime_id(ElementSession& session, std::vector<std::int32_t> const& runtime_id,
                                                    std::string const& automation_id) {
  ElementId const root = session.root();
  if (read_runtime_id(session, root) == runtime_id) {
    return root;
  }
  if (!automation_id.empty()) {
    if (auto const hit = session.find_first_by_automation_id(root, automation_id)) {
      // With a runtime id given, the hit must carry it too, because several elements can share an
      // automation id. If it does not, the walk below decides.
      if (runtime_id.empty() || read_runtime_id(session, *hit) == runtime_id) {
        return *hit;
      }
    }
  }
  auto const all = session.find_all(root);
  if (!all) {
    return failed("FindAll", all.error());
  }
  std::optional<ElementId> fallback;
  for (ElementId const element : *all) {
    if (read_runtime_id(session, element) == runtime_id) {
      return element;
    }
    // Remembers the first element with the automation id but keeps walking, since the exact
    // runtime id may still come. This finds an element that was recreated under a new runtime id.
    if (!automation_id.empty() && !fallback && session.automation_id(element) == automation_id) {
      fallback = element;
    }
  }
  if (fallback) {
    return *fallback;
  }
  return std::unexpected(std::string{"Element reference is stale"});
}

// True when the element at the point is the target, lies inside it, or contains it. The target is
// looked up first, so a stale reference is reported before the point is tested.
ElementResult<bool> hit_test_element(ElementSession& session, std::vector<std::int32_t> const& runtime_id,
                                     std::string const& automation_id, double x, double y) {
  auto const target = find_element_by_runtime_id(session, runtime_id, automation_id);
  if (!target) {
    return std::unexpected(target.error());
  }
  auto const hit = session.element_at_point(saturate_round(x), saturate_round(y));
  if (!hit) {
    return failed("ElementFromPoint", hit.error());
  }
  auto const target_id = read_runtime_id(session, *target).value_or(std::vector<std::int32_t>{});
  auto const hit_id = read_runtime_id(session, *hit).value_or(std::vector<std::int32_t>{});
  // Failed reads become empty ids, and two of those would compare equal, so an empty id is not
  // accepted as a match.
  if (!target_id.empty() && target_id == hit_id) {
    return true;
  }
  if (ancestor_has_runtime_id(session, *hit, target_id)) {
    return true;
  }
  // The reverse case: the point landed on a container of the target, as when the target itself is
  // not reported at that point.
  return ancestor_has_runtime_id(session, *target, hit_id);
}

// Takes the first non-empty source of whole text, value and name. Once the element is found there
// is no error: with all three empty or unreadable the result is an empty string.
ElementResult<std::string> read_element_text(ElementSession& session, std::vector<std::int32_t> const& runtime_id,
                                             std::string const& automation_id) {
  auto const element = find_element_by_runtime_id(session, runtime_id, automation_id);
  if (!element) {
    return std::unexpected(element.error());
  }
  if (auto text = session.whole_text(*element); text && !text->empty()) {
    return *text;
  }
  if (auto const pattern = session.value_pattern(*element); pattern && pattern->value && !pattern->value->empty()) {
    return *pattern->value;
  }
  return session.name(*element).value_or("");
}

ElementResult<void> focus_element(ElementSession& session, std::vector<std::int32_t> const& runtime_id,
                                  std::string const& automation_id) {
  auto const element = find_element_by_runtime_id(session, runtime_id, automation_id);
  if (!element) {
    return std::unexpected(element.error());
  }
  if (auto done = session.set_focus(*element); !done) {
    return failed("SetFocus", done.error());
  }
  return {};
}

// Uses the first supported way in a fixed order: invoke, toggle, select, expand, default action. A
// failure in the chosen call is returned at once and the later ways are not tried, so one press
// does not act twice.
ElementResult<PressResult> press_element(ElementSession& session, std::vector<std::int32_t> const& runtime_id,
                                         std::string const& automation_id) {
  auto const found = find_element_by_runtime_id(session, runtime_id, automation_id);
  if (!found) {
    return std::unexpected(found.error());
  }
  ElementId const element = *found;
  if (session.has_pattern(element, ElementPattern::invoke)) {
    if (auto done = session.invoke(element); !done) {
      return failed("Invoke", done.error());
    }
    return PressResult{ElementPressKind::Invoke, false};
  }
  if (session.has_pattern(element, ElementPattern::toggle)) {
    if (auto done = session.toggle(element); !done) {
      return failed("Toggle", done.error());
    }
    auto const state = session.toggle_state(element);
    // The state is read after the toggle. Indeterminate counts as on; off and unreadable both give
    // false.
    return PressResult{ElementPressKind::Toggle, state == ToggleState::on || state == ToggleState::indeterminate};
  }
  if (session.has_pattern(element, ElementPattern::selection_item)) {
    if (auto done = session.select(element); !done) {
      return failed("Select", done.error());
    }
    // Read back, because a select can report success and leave the element unselected.
    return PressResult{ElementPressKind::Select, session.is_selected(element).value_or(false)};
  }
  if (session.has_pattern(element, ElementPattern::expand_collapse)) {
    if (auto done = session.expand(element); !done) {
      return failed("Expand", done.error());
    }
    return PressResult{ElementPressKind::Expand, false};
  }
  if (session.has_pattern(element, ElementPattern::legacy)) {
    // A blank or unreadable action is not run and falls through to None.
    if (auto const action = session.default_action(element); action && !trim_ws(*action).empty()) {
      if (auto done = session.do_default_action(element); !done) {
        return failed("DoDefaultAction", done.error());
      }
      return PressResult{ElementPressKind::DefaultAction, false};
    }
  }
  // No way to press is a successful result with kind None, so the caller can tell it from a failed
  // press.
  return PressResult{ElementPressKind::None, false};
}

ElementResult<ScrollOutcome> scroll_element(ElementSession& session, std::vector<std::int32_t> const& runtime_id,
                                            std::string const& automation_id, double horizontal, double vertical) {
  auto const element = find_element_by_runtime_id(session, runtime_id, automation_id);
  if (!element) {
    return std::unexpected(element.error());
  }
  // A missing scroll pattern is an outcome of its own, not an error.
  if (!session.has_pattern(*element, ElementPattern::scroll)) {
    return ScrollOutcome::no_scroll_pattern;
  }
  // Only the sign counts: 1 and 120 both scroll by one small increment, -3 by one small decrement.
  // Zero and NaN give no movement on that axis.
  auto const amount = [](double value) {
    return value > 0 ? ScrollAmount::small_increment : value < 0 ? ScrollAmount::small_decrement : ScrollAmount::no_amount;
  };
  if (auto done = session.scroll(*element, amount(horizontal), amount(vertical)); !done) {
    return failed("Scroll", done.error());
  }
  return ScrollOutcome::scrolled;
}

ElementResult<ValueOutcome> set_element_value(ElementSession& session, std::vector<std::int32_t> const& runtime_id,
                                              std::string const& automation_id, std::string const& value) {
  auto const element = find_element_by_runtime_id(session, runtime_id, automation_id);
  if (!element) {
    return std::unexpected(element.error());
  }
  // Without the Value pattern nothing is written, and a default outcome is returned in place of an
  // error.
  if (!session.value_pattern(*element)) {
    return ValueOutcome{};
  }
  if (auto done = session.set_value(*element, value); !done) {
    return failed("SetValue", done.error());
  }
  // Reads the pattern again, because a write can report success and change nothing. The outcome
  // holds what the element now has, not what was asked for; an unreadable value comes back as an
  // empty string.
  auto const after = session.value_pattern(*element);
  return ValueOutcome{after ? after->value.value_or("") : std::string{}};
}

ElementResult<BoundsOutcome> element_bounds(ElementSession& session, std::vector<std::int32_t> const& runtime_id,
                                            std::string const& automation_id) {
  auto const element = find_element_by_runtime_id(session, runtime_id, automation_id);
  if (!element) {
    return std::unexpected(element.error());
  }
  auto const rect = session.bounds(*element);
  if (!rect) {
    return failed("CurrentBoundingRectangle", rect.error());
  }
  // Returns the id of the element actually found, which differs from the requested one when only
  // the automation id matched. Unlike extraction, this does not filter out empty rectangles.
  return BoundsOutcome{read_runtime_id(session, *element).value_or(std::vector<std::int32_t>{}),
                       static_cast<double>(rect->left), static_cast<double>(rect->top),
                       static_cast<double>(std::int64_t{rect->right} - rect->left),
                       static_cast<double>(std::int64_t{rect->bottom} - rect->top)};
}

}  // namespace pf
