/*
 * Declares what can be done with the elements of one open ElementSession: walk a subtree into JSON
 * snapshots, find an element again, hit-test, read and act on it. The walk and the runtime id read
 * take an ElementId, while the other operations name their target by runtime id plus automation
 * id, which a caller can keep after the session has ended. Failures travel as error text in
 * ElementResult.
 */
#pragma once

#include "elements.h"
#include "protocol.h"
#include "refs.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pf {

inline constexpr std::size_t kRecordLimit = 200;
inline constexpr std::size_t kLookAheadWindow = 1000;
inline constexpr int kAncestorDepth = 64;

// The element snapshots (`UiaElementRecord`) of the subtree of `root`, numbered from `tables`.
ElementResult<std::vector<Json>> extract_uia_tree(ElementSession& session, ElementId root, ReferenceTables& tables);

// Gives an optional instead of an ElementResult, so a caller learns that there is no id but not
// why.
std::optional<std::vector<std::int32_t>> read_runtime_id(ElementSession& session, ElementId element);

// The ElementId found is meant for this same session: extract_scope_elements hands it straight to
// extract_uia_tree inside one callback.
ElementResult<ElementId> find_element_by_runtime_id(ElementSession& session, std::vector<std::int32_t> const& runtime_id,
                                                    std::string const& automation_id);

// Whether the element at the screen point is the target, lies inside it or contains it.
ElementResult<bool> hit_test_element(ElementSession& session, std::vector<std::int32_t> const& runtime_id,
                                     std::string const& automation_id, double x, double y);

ElementResult<std::string> read_element_text(ElementSession& session, std::vector<std::int32_t> const& runtime_id,
                                             std::string const& automation_id);

enum class ElementPressKind { Invoke, Toggle, Select, Expand, DefaultAction, None };
// Read `flag` only together with `kind`: for Invoke, Expand, DefaultAction and None its false says
// nothing about the element.
struct PressResult {
  ElementPressKind kind = ElementPressKind::None;
  bool flag = false;  // Toggle: on (or indeterminate) after toggling; Select: selected after selecting
  bool operator==(PressResult const&) const = default;
};

// A missing scroll pattern is an ordinary value here, not an error, so a caller has to check the
// outcome as well as the result.
enum class ScrollOutcome { scrolled, no_scroll_pattern };

struct ValueOutcome {
  std::optional<std::string> read_back;  // none: the element has no Value pattern
};

struct BoundsOutcome {
  std::vector<std::int32_t> runtime_id;
  double x = 0, y = 0, width = 0, height = 0;
};

ElementResult<void> focus_element(ElementSession& session, std::vector<std::int32_t> const& runtime_id,
                                  std::string const& automation_id);
ElementResult<PressResult> press_element(ElementSession& session, std::vector<std::int32_t> const& runtime_id,
                                         std::string const& automation_id);
ElementResult<ScrollOutcome> scroll_element(ElementSession& session, std::vector<std::int32_t> const& runtime_id,
                                            std::string const& automation_id, double horizontal, double vertical);
ElementResult<ValueOutcome> set_element_value(ElementSession& session, std::vector<std::int32_t> const& runtime_id,
                                              std::string const& automation_id, std::string const& value);
ElementResult<BoundsOutcome> element_bounds(ElementSession& session, std::vector<std::int32_t> const& runtime_id,
                                            std::string const& automation_id);

}  // namespace pf
