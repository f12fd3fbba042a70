#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace orv {

// Minisign public keys and signatures (Ed25519), as the update feed signs its packages.

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class MinisignAlgorithm {
  Pure,       // "Ed": the signature covers the data itself (the legacy form)
  Prehashed,  // "ED": the signature covers the BLAKE2b-512 digest of the data
};

struct MinisignSignature {
  MinisignAlgorithm algorithm = MinisignAlgorithm::Prehashed;
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};  // over signature || trusted comment
};

// The public key file: an untrusted comment line and the base64 key line ("Ed", key id, key); the key line
// alone is accepted too. Lines end with LF or CRLF.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// The signature file: untrusted comment, base64 signature line, trusted comment, base64 global signature.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks the key id, the signature over `data` and the global signature over the trusted comment.
// The failure text is a short English description.
Status minisign_verify(MinisignPublicKey const& key, MinisignSignature const& signature,
                       std::span<std::uint8_t const> data);

// Key id as minisign prints it: the little-endian 64-bit number in upper-case hex.
std::string minisign_key_id_text(MinisignKeyId const& id);

}  // namespace orv
