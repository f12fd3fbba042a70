/*
 * Turns two macros fixed at compile time into paths.
 */
#include "tests/support/test_paths.h"

namespace orv::testing {

std::filesystem::path source_dir() { return ORV_SOURCE_DIR; }
std::filesystem::path fixtures_dir() { return ORV_FIXTURES_DIR; }

}  // namespace orv::testing
