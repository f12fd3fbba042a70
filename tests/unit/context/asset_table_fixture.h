/*
 * Supplies both sides of a comparison for the asset tests: the generated table and the raw files
 * it was made from, under the same keys. The files are read from disk on each call, so the
 * directory must still match the built table.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "context/interface_assets.h"
#include "tests/support/asset_tables.h"
#include "tests/support/test_paths.h"

namespace orv {

// The table generated at build time from tests/fixtures/asset-table.
InterfaceAssets const& fixture_interface_assets();

namespace test {

inline std::filesystem::path asset_fixture_dir() { return orv::testing::fixtures_dir() / "asset-table"; }

inline std::string read_bytes(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty string, not an error.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every fixture file by its asset key.
inline std::map<std::string, std::string> fixture_files() {
  std::map<std::string, std::string> files;
  for (auto const& entry : std::filesystem::recursive_directory_iterator(asset_fixture_dir())) {
    if (entry.is_regular_file()) {
      // generic_string() uses forward slashes on every platform, so assets/a.js gets the key
      // /assets/a.js.
      files["/" + std::filesystem::relative(entry.path(), asset_fixture_dir()).generic_string()] =
          read_bytes(entry.path());
    }
  }
  return files;
}

}  // namespace test
}  // namespace orv
