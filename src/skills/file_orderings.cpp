/*
 * Orders names bytewise through unsigned char, since signed char would put non-ASCII letters
 * before ASCII.
 */
#include "skills/file_orderings.h"

#include <algorithm>

namespace orv {

bool entry_name_less(std::string_view a, std::string_view b) {
  return std::ranges::lexicographical_compare(a, b, [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

}  // namespace orv
