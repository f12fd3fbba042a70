#pragma once
// Folders of the source tree that tests read fixtures from.
#include <filesystem>

namespace orv::testing {

std::filesystem::path source_dir();
std::filesystem::path fixtures_dir();

}  // namespace orv::testing
