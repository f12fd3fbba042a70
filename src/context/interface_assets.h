#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orv {

// One file of the table: its key ("/index.html", "/assets/index-AbC_12-x.js") and where its stored Brotli
// stream lies in the table's data.
struct AssetTableEntry {
  std::string_view key;
  std::size_t offset = 0;
  std::size_t size = 0;
};

enum class CspHashKind { Script, Style };

// A content-security-policy source for one file: "'sha256-" + base64 of the file's SHA-256 + "'".
struct CspHashEntry {
  CspHashKind kind = CspHashKind::Script;
  std::string_view source;
};

struct PageHashes {
  std::string_view page_key;
  std::span<CspHashEntry const> hashes;
};

// The static data of one generated table. Entries and pages are sorted by key, bytewise.
struct InterfaceAssetTable {
  std::span<AssetTableEntry const> entries;
  std::span<unsigned char const> blob;
  std::span<CspHashEntry const> script_hashes;  // one per script file, by file name without regard to case
  std::span<PageHashes const> page_hashes;
};

// The built-in interface: every file of the interface's build output, each stored as one Brotli stream.
// Immutable; safe to use from any thread without locks. Building one costs nothing: it only refers to the
// static data, and nothing is decoded or indexed before the first look-up.
class InterfaceAssets {
 public:
  constexpr explicit InterfaceAssets(InterfaceAssetTable table) : table_(table) {}

  // The decoded file, in a new buffer that the caller owns; empty when the key is not in the table or its
  // stream does not decode. Nothing is cached: every call decodes again.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

  // The script hash list, followed by the page's own entries when the page has any.
  std::vector<CspHashEntry> csp_hashes(std::string_view page_key) const;

  struct StoredAsset {
    std::string_view key;
    std::span<std::uint8_t const> stored;  // still Brotli-encoded
  };
  // Every entry, in table order.
  std::vector<StoredAsset> list() const;

 private:
  InterfaceAssetTable table_;
};

// Decodes one Brotli stream through 4 KiB input and output buffers; empty on any decoding failure.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<std::uint8_t const> stored);

// The table compiled into the program from the interface's build output.
InterfaceAssets const& builtin_interface_assets();

}  // namespace orv
