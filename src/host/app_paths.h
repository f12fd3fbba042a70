#pragma once

#include <filesystem>
#include <string_view>

namespace orv {

// `$XDG_DATA_HOME/<identifier>` (default ~/.local/share/<identifier>).
std::filesystem::path app_data_dir_for(std::string_view identifier);
// `$XDG_STATE_HOME/<identifier>/logs` (default ~/.local/state/<identifier>/logs).
std::filesystem::path app_log_dir_for(std::string_view identifier);
// `resources/` beside the executable.
std::filesystem::path resource_dir_of_executable();
// The running executable (/proc/self/exe resolved).
std::filesystem::path current_executable();

}  // namespace orv
