// Minisign public keys and signatures as the update feed delivers them. The input is a key file, a NUL byte
// and a signature file; each part (and the whole) reads or fails cleanly, and a parsed signature is checked
// against a parsed key without fault.
#include "fuzz_support.h"
#include "support/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace orv;
  std::string_view const text = fuzz::as_text(data, size);
  std::size_t const cut = text.find('\0');
  std::string_view const key_text = text.substr(0, cut);
  std::string_view const signature_text = cut == std::string_view::npos ? text : text.substr(cut + 1);

  auto const key = parse_minisign_public_key(key_text);
  auto const signature = parse_minisign_signature(signature_text);
  (void)parse_minisign_public_key(text);
  (void)parse_minisign_signature(text);
  if (key) (void)minisign_key_id_text(key->key_id);
  if (signature) {
    ORV_FUZZ_CHECK(signature->trusted_comment.find('\n') == std::string::npos);
    if (key) (void)minisign_verify(*key, *signature, std::span<std::uint8_t const>(data, size));
  }
  return 0;
}
