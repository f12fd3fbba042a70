/*
 * Serves reads and operations from an in-memory vector of elements, with indices as element ids.
 * The constructor turns parent links into child lists, and find_all walks those lists; the
 * automation id search and the hit test both filter the result of that walk. Operations pass
 * through done, which logs the call and applies the element's planned failure before any state
 * changes. A test can therefore compare the log with the state left behind.
 */
#include "sim_elements.h"

#include <fmt/format.h>

namespace pf {

// The children's size is taken from the member elements_, since the parameter has been moved from
// by then. Siblings end up in index order, and a parent index outside the vector throws
// std::out_of_range.
SimElementSession::SimElementSession(std::vector<SimElement> elements, std::size_t root)
    : elements_(std::move(elements)), children_(elements_.size()), root_(root) {
  for (std::size_t i = 0; i < elements_.size(); ++i) {
    if (elements_[i].parent) {
      children_.at(*elements_[i].parent).push_back(i);
    }
  }
}

// Walks depth first with parents before children, using its own stack. Root 0 with children 1 and
// 2, and 3 under 1, gives 0, 1, 3, 2. A limit of 0 gives an empty list, not an error.
ElementResult<std::vector<ElementId>> SimElementSession::find_all(ElementId root, std::size_t limit) {
  ++find_all_calls_;
  std::vector<ElementId> order;
  std::vector<std::size_t> stack{root};
  while (!stack.empty() && order.size() < limit) {
    std::size_t const next = stack.back();
    stack.pop_back();
    // The starting element is exempt, so a walk from an offscreen element still returns it.
    if (next != root && elements_[next].offscreen) {
      continue;  // left out with everything under it, as the platform's walk does
    }
    order.push_back(next);
    // Pushed in reverse so that the first child is popped first.
    for (auto child = children_[next].rbegin(); child != children_[next].rend(); ++child) {
      stack.push_back(*child);
    }
  }
  return order;
}

std::optional<ElementId> SimElementSession::find_first_by_automation_id(ElementId root, std::string const& automation_id) {
  auto const all = find_all(root);
  // Takes back the count added by the inner walk, so find_all_calls reflects only direct calls to
  // find_all.
  --find_all_calls_;
  for (ElementId const element : *all) {
    if (at(element).automation_id == automation_id) {
      return element;
    }
  }
  return std::nullopt;
}

std::optional<ElementId> SimElementSession::parent(ElementId element) { return at(element).parent; }

ElementResult<ElementId> SimElementSession::element_at_point(std::int32_t x, std::int32_t y) {
  // The deepest element, last in walk order, whose rectangle holds the point.
  std::optional<ElementId> hit;
  auto const all = find_all(root_);
  for (ElementId const element : *all) {
    auto const& rect = at(element).rect;
    // Right and bottom are exclusive: the rectangle 0, 0, 10, 10 holds (9, 9) but not (10, 10).
    if (rect && x >= rect->left && x < rect->right && y >= rect->top && y < rect->bottom) {
      hit = element;
    }
  }
  --find_all_calls_;
  if (!hit) {
    return std::unexpected(std::string{"no element at the point"});
  }
  return *hit;
}

ElementResult<ElementRect> SimElementSession::bounds(ElementId element) {
  if (!at(element).rect) {
    return std::unexpected(std::string{"bounds unreadable"});
  }
  return *at(element).rect;
}

std::optional<ValuePattern> SimElementSession::value_pattern(ElementId element) {
  auto const& e = at(element);
  if (!e.patterns.contains(ElementPattern::value)) {
    return std::nullopt;
  }
  return ValuePattern{e.value, e.read_only};
}

ElementResult<void> SimElementSession::done(ElementId element, std::string const& what) {
  // Logged before the failure check, so failed operations appear in calls() too.
  calls_.push_back(fmt::format("{} {}", what, element));
  if (at(element).fail) {
    return std::unexpected(*at(element).fail);
  }
  return {};
}

ElementResult<void> SimElementSession::toggle(ElementId element) {
  auto result = done(element, "toggle");
  if (result) {
    auto& state = at(element).toggle;
    // Indeterminate goes to off, as on does.
    state = state == ToggleState::off ? ToggleState::on : ToggleState::off;
  }
  return result;
}

ElementResult<void> SimElementSession::select(ElementId element) {
  auto result = done(element, "select");
  if (result && at(element).select_sticks) {
    at(element).selected = true;
  }
  return result;
}

ElementResult<void> SimElementSession::scroll(ElementId element, ScrollAmount horizontal, ScrollAmount vertical) {
  auto result = done(element, "scroll");
  // Done has just pushed this call's entry, so the amounts are added to it even when the scroll
  // fails.
  calls_.back() += fmt::format(" {} {}", static_cast<int>(horizontal), static_cast<int>(vertical));
  return result;
}

ElementResult<void> SimElementSession::set_value(ElementId element, std::string const& value) {
  auto result = done(element, "setValue");
  if (result && !at(element).ignores_writes) {
    at(element).value = value;
  }
  return result;
}

}  // namespace pf
