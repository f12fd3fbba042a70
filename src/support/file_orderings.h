#pragma once

#include <filesystem>
#include <string_view>

namespace orv {

// Entry-name order: file names compared as unsigned bytes of their UTF-8 form, a name that is a leading part
// of another first ("README.md" < "SKILL.md" < "assets"; "file10" < "file2"). No case folding.
bool entry_name_less(std::string_view a, std::string_view b);

// Path order: component by component. The root comes before ".", "." before "..", ".." before names, and
// names compare as unsigned bytes; an ancestor sorts before everything inside it. "\\" and "/" both separate,
// repeated separators count as one and "." is dropped except at the start of a relative path (unlike
// std::filesystem::path::compare, which keeps "." and takes "\\" for part of a name here). So "a/b" < "a.txt", because the
// component "a" sorts before "a.txt", although "a.txt" < "a/b" as plain text.
bool path_less(std::filesystem::path const& a, std::filesystem::path const& b);

}  // namespace orv
