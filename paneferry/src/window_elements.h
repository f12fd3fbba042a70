#pragma once

#include "desktop.h"
#include "protocol.h"
#include "refs.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pf {

// The element walk over a whole window or one element of it, each on its own session of the desktop's tree.

// The snapshots of the whole window, numbered from `tables`.
ElementResult<std::vector<Json>> extract_window_elements(Desktop& desktop, WindowHandle window, ReferenceTables& tables);
// As above; a failure writes "[uia] WARN extraction skipped: {}" to standard error and gives no snapshots.
std::vector<Json> extract_window_elements_or_empty(Desktop& desktop, WindowHandle window, ReferenceTables& tables);
// Numbered from throw-away tables, so nothing of it reaches the helper state.
ElementResult<std::vector<Json>> extract_window_elements_scratch(Desktop& desktop, WindowHandle window);
// The snapshots of the subtree under the element found again by its runtime id (or automation id).
ElementResult<std::vector<Json>> extract_scope_elements(Desktop& desktop, WindowHandle window, std::vector<std::int32_t> const& runtime_id,
                                                        std::string const& automation_id, ReferenceTables& tables);
// The element's full text (Text pattern, else value, else name).
ElementResult<std::string> read_window_element_text(Desktop& desktop, WindowHandle window, std::vector<std::int32_t> const& runtime_id,
                                                    std::string const& automation_id);

}  // namespace pf
