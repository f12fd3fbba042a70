#pragma once

#include <string_view>

namespace orv {

// Entry-name order: file names compared as unsigned bytes of their UTF-8 form, a name that is a leading part
// of another first ("README.md" < "SKILL.md" < "assets"; "file10" < "file2"). No case folding.
bool entry_name_less(std::string_view a, std::string_view b);

}  // namespace orv
