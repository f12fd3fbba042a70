/*
 * Runs the element operations of uia.h on a window, opening a session of its tree for each call.
 * The work happens inside the callback that with_elements is given, and only plain data (snapshots
 * or text) leaves it, never an element id. Errors from opening the tree and from the work are
 * merged into one ElementResult.
 */
#include "window_elements.h"

#include "uia.h"

#include <fmt/format.h>

#include <cstdio>

namespace pf {
namespace {

// Runs `work` on a session of the window's tree; a tree that cannot be opened and a failing `work` both give
// their error text.
template <typename T, typename Work>
ElementResult<T> on_window_tree(Desktop& desktop, WindowHandle window, Work&& work) {
  // The callback returns nothing, so its result is carried out through this variable, which stays
  // empty if the callback never ran.
  std::optional<ElementResult<T>> outcome;
  auto const opened = desktop.with_elements(window, [&](ElementSession& session) { outcome.emplace(work(session)); });
  // This error wins even when `work` has delivered a result: a window that vanishes during the
  // walk is reported here, and the partial tree is dropped.
  if (!opened) {
    return std::unexpected(opened.error());
  }
  // Covers a success reported without the callback having run; reading the empty optional below
  // would be undefined behaviour.
  if (!outcome) {
    return std::unexpected(std::string{"ElementFromHandle: the tree was not walked (0x00000000)"});
  }
  // Without the move, the whole vector of snapshots would be copied.
  return std::move(*outcome);
}

}  // namespace

ElementResult<std::vector<Json>> extract_window_elements(Desktop& desktop, WindowHandle window, ReferenceTables& tables) {
  return on_window_tree<std::vector<Json>>(desktop, window,
                                           [&](ElementSession& session) { return extract_uia_tree(session, session.root(), tables); });
}

std::vector<Json> extract_window_elements_or_empty(Desktop& desktop, WindowHandle window, ReferenceTables& tables) {
  auto records = extract_window_elements(desktop, window, tables);
  if (!records) {
    std::string const line = fmt::format("[uia] WARN extraction skipped: {}\n", records.error());
    std::fwrite(line.data(), 1, line.size(), stderr);
    return {};
  }
  return std::move(*records);
}

ElementResult<std::vector<Json>> extract_window_elements_scratch(Desktop& desktop, WindowHandle window) {
  // These tables end with the call, so the numbers in the returned snapshots cannot be looked up
  // later.
  ReferenceTables scratch = new_reference_tables();
  return extract_window_elements(desktop, window, scratch);
}

ElementResult<std::vector<Json>> extract_scope_elements(Desktop& desktop, WindowHandle window, std::vector<std::int32_t> const& runtime_id,
                                                        std::string const& automation_id, ReferenceTables& tables) {
  // The return type is spelled out because the two returns, an unexpected and a result, have
  // different types and could not be deduced.
  return on_window_tree<std::vector<Json>>(desktop, window, [&](ElementSession& session) -> ElementResult<std::vector<Json>> {
    // Lookup and walk share one session, since the id found is used directly as the root of the
    // walk.
    auto const scope = find_element_by_runtime_id(session, runtime_id, automation_id);
    if (!scope) {
      return std::unexpected(scope.error());
    }
    return extract_uia_tree(session, *scope, tables);
  });
}

ElementResult<std::string> read_window_element_text(Desktop& desktop, WindowHandle window, std::vector<std::int32_t> const& runtime_id,
                                                    std::string const& automation_id) {
  return on_window_tree<std::string>(desktop, window,
                                     [&](ElementSession& session) { return read_element_text(session, runtime_id, automation_id); });
}

}  // namespace pf
