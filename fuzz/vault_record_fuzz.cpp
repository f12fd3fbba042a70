// The credential vault's decrypted record: a damaged or older file must be refused, never crash the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "accounts/local_vault.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  // The record is at most a few kilobytes; the file reader caps nothing, so the fuzzer's own limit applies.
  auto record = orv::stored_credentials_from_json(std::string_view(reinterpret_cast<char const*>(data), size));
  if (record) {
    (void)orv::stored_credentials_to_json(*record);
  }
  return 0;
}
