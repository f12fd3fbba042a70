/*
 * Looks up the interface's stored assets and unpacks them with Brotli. Lookups are binary
 * searches, so the asset entries must be sorted by key and the page hashes by page key; in an
 * unsorted table, entries that exist could be missed. Contents are decoded anew on each get and
 * returned as the caller's own copy, while list answers views of the still compressed bytes, which
 * depend on the table's blob.
 */
#include "context/interface_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace orv {

namespace {

// Size of the input and of the output buffer on the stack; longer data passes through them in
// rounds.
constexpr std::size_t kDecodeBufferBytes = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<std::uint8_t const> stored) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> decoded;
  // The stored size is only a starting capacity; decoded data is usually larger and the vector
  // then grows.
  decoded.reserve(stored.size());
  std::array<std::uint8_t, kDecodeBufferBytes> input{};
  std::array<std::uint8_t, kDecodeBufferBytes> output{};
  std::size_t consumed = 0;
  std::size_t available_in = 0;
  std::uint8_t const* next_in = input.data();
  while (true) {
    // Refills only when the decoder has used up the buffer, because next_in may still point at
    // unread bytes in it. 10000 stored bytes arrive as chunks of 4096, 4096 and 1808.
    if (available_in == 0 && consumed < stored.size()) {
      std::size_t chunk = std::min(input.size(), stored.size() - consumed);
      std::copy_n(stored.begin() + static_cast<std::ptrdiff_t>(consumed), chunk, input.begin());
      consumed += chunk;
      available_in = chunk;
      next_in = input.data();
    }
    std::size_t available_out = output.size();
    std::uint8_t* next_out = output.data();
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // What the decoder left of available_out tells how much it wrote. The bytes are appended
    // before the result is examined, since the call that reports success can also deliver the last
    // of them.
    decoded.insert(decoded.end(), output.begin(), output.begin() + static_cast<std::ptrdiff_t>(output.size() - available_out));
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the stored data is not one stream.
        if (available_in != 0 || consumed != stored.size()) {
          return std::nullopt;
        }
        return decoded;
      // The next round offers an empty output buffer again and continues with the input that is
      // left.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (consumed == stored.size()) {
          return std::nullopt;  // truncated
        }
        break;
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

std::optional<std::vector<std::uint8_t>> InterfaceAssets::get(std::string_view key) const {
  auto it = std::ranges::lower_bound(table_.entries, key, {}, &AssetTableEntry::key);
  if (it == table_.entries.end() || it->key != key) {
    return std::nullopt;
  }
  // Compares by subtraction because offset + size could wrap around; the first test keeps the
  // subtraction from going below zero. With a blob of 100 bytes, offset 90 and size 20 fail, as
  // only 10 bytes remain.
  if (it->offset > table_.blob.size() || it->size > table_.blob.size() - it->offset) {
    return std::nullopt;
  }
  return brotli_decode(table_.blob.subspan(it->offset, it->size));
}

std::vector<CspHashEntry> InterfaceAssets::csp_hashes(std::string_view page_key) const {
  // The table's script hashes go to every page; the page's own are added behind them when it has
  // an entry, so an unknown page key still gets the common ones.
  std::vector<CspHashEntry> hashes(table_.script_hashes.begin(), table_.script_hashes.end());
  auto it = std::ranges::lower_bound(table_.page_hashes, page_key, {}, &PageHashes::page_key);
  if (it != table_.page_hashes.end() && it->page_key == page_key) {
    hashes.insert(hashes.end(), it->hashes.begin(), it->hashes.end());
  }
  return hashes;
}

std::vector<InterfaceAssets::StoredAsset> InterfaceAssets::list() const {
  std::vector<StoredAsset> assets;
  assets.reserve(table_.entries.size());
  for (AssetTableEntry const& entry : table_.entries) {
    assets.push_back({entry.key, table_.blob.subspan(entry.offset, entry.size)});
  }
  return assets;
}

}  // namespace orv
