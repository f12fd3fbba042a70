#pragma once

#include <brotli/encode.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/interface_assets.h"

namespace orv::testing {

inline std::string brotli_compress(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, bytes.size(), reinterpret_cast<std::uint8_t const*>(bytes.data()),
                        &size, reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// An interface asset table made in a test. Stored streams are given by key (the map keeps the keys sorted,
// as the table needs); `from_files` compresses plain files.
class OwnedAssetTable {
 public:
  explicit OwnedAssetTable(std::map<std::string, std::string> const& stored_by_key,
                           std::vector<CspHashEntry> script_hashes = {})
      : script_hashes_(std::move(script_hashes)) {
    for (auto const& [key, stored] : stored_by_key) {
      keys_.push_back(key);
      entries_.push_back({{}, blob_.size(), stored.size()});
      blob_.insert(blob_.end(), stored.begin(), stored.end());
    }
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      entries_[i].key = keys_[i];
    }
    assets_.emplace(InterfaceAssetTable{
        .entries = entries_, .blob = blob_, .script_hashes = script_hashes_, .page_hashes = {}});
  }

  static OwnedAssetTable from_files(std::map<std::string, std::string> const& files) {
    std::map<std::string, std::string> stored;
    for (auto const& [key, bytes] : files) {
      stored[key] = brotli_compress(bytes);
    }
    return OwnedAssetTable(stored);
  }

  OwnedAssetTable(OwnedAssetTable const&) = delete;
  OwnedAssetTable& operator=(OwnedAssetTable const&) = delete;

  // Valid as long as the table lives; the table neither moves nor copies, so its views stay valid.
  InterfaceAssets const& assets() const { return *assets_; }

 private:
  std::vector<std::string> keys_;
  std::vector<AssetTableEntry> entries_;
  std::vector<unsigned char> blob_;
  std::vector<CspHashEntry> script_hashes_;
  std::optional<InterfaceAssets> assets_;
};

}  // namespace orv::testing
