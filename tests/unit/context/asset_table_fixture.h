#pragma once

#include <brotli/encode.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "context/interface_assets.h"

namespace orv {

// The table generated at build time from tests/fixtures/asset-table.
InterfaceAssets const& fixture_interface_assets();

namespace test {

inline std::filesystem::path asset_fixture_dir() { return std::filesystem::path(ORV_FIXTURES_DIR) / "asset-table"; }

inline std::string read_bytes(std::filesystem::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every fixture file by its asset key.
inline std::map<std::string, std::string> fixture_files() {
  std::map<std::string, std::string> files;
  for (auto const& entry : std::filesystem::recursive_directory_iterator(asset_fixture_dir())) {
    if (entry.is_regular_file()) {
      files["/" + std::filesystem::relative(entry.path(), asset_fixture_dir()).generic_string()] =
          read_bytes(entry.path());
    }
  }
  return files;
}

inline std::string brotli_compress(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, bytes.size(), reinterpret_cast<std::uint8_t const*>(bytes.data()),
                        &size, reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// A table made in the test from stored streams given by key (the map keeps keys sorted, as the table needs).
class OwnedAssetTable {
 public:
  explicit OwnedAssetTable(std::map<std::string, std::string> stored_by_key,
                           std::vector<CspHashEntry> script_hashes = {})
      : keys_(), script_hashes_(std::move(script_hashes)) {
    for (auto& [key, stored] : stored_by_key) {
      keys_.push_back(key);
      entries_.push_back({{}, blob_.size(), stored.size()});
      blob_.insert(blob_.end(), stored.begin(), stored.end());
    }
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      entries_[i].key = keys_[i];
    }
  }

  InterfaceAssets assets() const {
    return InterfaceAssets(InterfaceAssetTable{.entries = entries_, .blob = blob_, .script_hashes = script_hashes_,
                                               .page_hashes = {}});
  }

 private:
  std::vector<std::string> keys_;
  std::vector<AssetTableEntry> entries_;
  std::vector<unsigned char> blob_;
  std::vector<CspHashEntry> script_hashes_;
};

}  // namespace test
}  // namespace orv
