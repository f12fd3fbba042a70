#pragma once

#include <filesystem>
#include <string>

namespace orv {

// The UTF-8 text of a path, invalid sequences replaced by U+FFFD.
std::string path_text(std::filesystem::path const& path);

// "\\?\C:\x" -> "C:\x" and "\\?\UNC\srv\x" -> "\\srv\x"; any other path comes back as given. Paths here never
// carry such a prefix; stored paths written elsewhere may.
std::filesystem::path strip_verbatim_prefix(std::filesystem::path path);

}  // namespace orv
