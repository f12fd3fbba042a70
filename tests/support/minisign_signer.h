#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/minisign.h"

namespace orv::testing {

// A fresh Ed25519 key pair that writes minisign public key and signature files, for tests.
class MinisignSigner {
 public:
  // A random key; the key id is given so that tests can make two keys with the same or different ids.
  explicit MinisignSigner(MinisignKeyId key_id = {1, 2, 3, 4, 5, 6, 7, 8});
  ~MinisignSigner();
  MinisignSigner(MinisignSigner const&) = delete;
  MinisignSigner& operator=(MinisignSigner const&) = delete;

  // "untrusted comment: minisign public key: <ID>\n<base64>\n"
  std::string public_key_file() const;
  // The signature file of `data`, "ED" (prehashed) or "Ed" (legacy) form.
  std::string sign_file(std::string_view data, MinisignAlgorithm algorithm = MinisignAlgorithm::Prehashed,
                        std::string_view trusted_comment = "timestamp:1700000000\tfile:orvendale.AppImage") const;

  // A raw Ed25519 signature of `message`.
  std::array<std::uint8_t, 64> sign(std::string_view message) const;

  MinisignKeyId key_id() const { return key_id_; }

 private:
  MinisignKeyId key_id_;
  void* key_ = nullptr;  // EVP_PKEY
};

}  // namespace orv::testing
