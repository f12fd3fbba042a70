// The credential vault's record: the plaintext reader accepts nothing the strict reader refuses, a record it
// reads is written and read back unchanged (also through the cipher), and the file reader refuses forged or
// truncated files without reading out of bounds.
#include <vector>

#include "accounts/local_vault.h"
#include "fuzz_support.h"
#include "support/json.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace orv;
  std::string_view const text = fuzz::as_text(data, size);
  std::vector<std::uint8_t> const key(32, 0x5a);

  auto const record = stored_credentials_from_json(text);
  if (record) {
    ORV_FUZZ_CHECK(fuzz::strict_reader_agrees_with_record(text));
    std::string const written = stored_credentials_to_json(*record);
    ORV_FUZZ_CHECK(parse_json(written).has_value());
    auto const again = stored_credentials_from_json(written);
    ORV_FUZZ_CHECK(again.has_value() && *again == *record);
    auto const sealed = encrypt_stored_credentials(key, *record);
    ORV_FUZZ_CHECK(sealed.has_value());
    auto const opened = decrypt_stored_credentials(key, *sealed);
    ORV_FUZZ_CHECK(opened.has_value() && *opened == *record);
  }

  // The same bytes as a vault file: without the key's tag nothing may open.
  std::vector<std::uint8_t> const file(data, data + size);
  ORV_FUZZ_CHECK(!decrypt_stored_credentials(key, file).has_value());
  return 0;
}
