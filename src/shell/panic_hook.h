#pragma once

#include <string_view>

#include "support/panic.h"

namespace orv {

inline constexpr std::string_view kPanicBoxTitle = "Orvendale 内部错误";
inline constexpr std::string_view kNonTextPanicPayload = "非文本 panic 载荷";

// The program's panic report: the start-up log under "panic", then the hook that was in place before
// (the standard report on standard error), then the error box; returns when the box is closed. A panic
// that arrives while another one is being reported, on any thread, only reaches `previous`.
void panic_hook(PanicInfo const& info, PanicHook const& previous);

// The hook that the run routine installs, keeping `previous`.
PanicHook make_panic_hook(PanicHook previous);

}  // namespace orv
