#pragma once

#include <cstdint>
#include <limits>

namespace orv {

// Sums of sizes that must never wrap: at the top of the range they stay there, and the limit check after
// them fails as it should.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace orv
