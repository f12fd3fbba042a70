#pragma once

#include <memory>
#include <string_view>

#include "host/app_config.h"

namespace orv {

inline constexpr std::string_view kProductName = "Orvendale";
inline constexpr std::string_view kBundleIdentifier = "com.drennovar.vimbrelle";
inline constexpr std::string_view kVersionText = "0.1.82";
inline constexpr std::string_view kMainWindowLabel = "main";

// The application context, built from the program's constants. Panics when the version text does not
// parse. Run once, on the context thread of start-up.
AppContext generate_context();

// The compiled-in 32 × 32 window icon.
WindowIcon default_window_icon();


}  // namespace orv
