#pragma once

#include "desktop.h"
#include "refs.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pf {

// The process-wide counter behind the "w-N" state ids of listings.
using StateIdCounter = std::atomic<std::uint64_t>;

std::optional<std::string> browser_family_for_image(std::string_view image_name);
// The image name with every trailing lower-case ".exe" removed.
std::string app_name_for_image(std::string_view image_name);

// One window record from the platform's facts, numbered in `tables`; `z_order` is its place in the listing.
Json build_window_record(WindowHandle handle, WindowFacts const& facts, std::uint64_t window_number, std::uint64_t z_order,
                         bool is_focused);

// {stateId, windows, roots} of the visible top-level windows, topmost first, optionally of one process.
HelperResult<Json> enumerate_windows(Desktop& desktop, StateIdCounter& state_ids, ReferenceTables& tables,
                                     std::optional<std::uint32_t> pid_filter);

std::optional<std::uint32_t> foreground_pid(Desktop& desktop);
HelperResult<void> ensure_foreground(Desktop& desktop, WindowHandle window);
HelperResult<Json> focus_window_ref(Desktop& desktop, ReferenceTables const& tables, std::uint64_t number);

}  // namespace pf
