/*
 * Produces minisign key and signature text with real Ed25519 keys from OpenSSL, so that
 * verification code can be tested against valid input. The constructor generates the key pair, and
 * both the public key text and the signatures come from that one key. A signature file holds two
 * signatures: one over the data or its BLAKE2b-512 digest, and one over that signature followed by
 * the trusted comment. An OpenSSL failure is thrown as a runtime_error.
 */
#include "tests/support/minisign_signer.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <vector>

#include "support/base64.h"
#include "support/crypto.h"

namespace orv::testing {
namespace {

// The member is a void pointer, which keeps OpenSSL types out of the header, so it is cast back at
// each use.
EVP_PKEY* as_key(void* key) { return static_cast<EVP_PKEY*>(key); }

}  // namespace

MinisignSigner::MinisignSigner(MinisignKeyId key_id) : key_id_(key_id) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* key = nullptr;
  if (context == nullptr || EVP_PKEY_keygen_init(context) != 1 || EVP_PKEY_keygen(context, &key) != 1) {
    // A constructor that throws gets no destructor call, so the context is released here; freeing
    // null is allowed.
    EVP_PKEY_CTX_free(context);
    throw std::runtime_error("Ed25519 key generation failed");
  }
  EVP_PKEY_CTX_free(context);
  // From here the object owns the key and the destructor frees it, which is why copying is
  // deleted.
  key_ = key;
}

MinisignSigner::~MinisignSigner() { EVP_PKEY_free(as_key(key_)); }

std::string MinisignSigner::public_key_file() const {
  std::array<std::uint8_t, 32> raw{};
  // Goes in as the buffer size and comes back as the number of bytes written, so it is compared
  // again after the call.
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(as_key(key_), raw.data(), &length) != 1 || length != raw.size()) {
    throw std::runtime_error("Ed25519 public key export failed");
  }
  // Two letters, the 8-byte key id and the 32-byte key make 42 bytes, or 56 base64 characters.
  std::vector<std::uint8_t> line = {'E', 'd'};
  line.insert(line.end(), key_id_.begin(), key_id_.end());
  line.insert(line.end(), raw.begin(), raw.end());
  return "untrusted comment: minisign public key: " + minisign_key_id_text(key_id_) + "\n" + base64_encode(line) +
         "\n";
}

std::array<std::uint8_t, 64> MinisignSigner::sign(std::string_view message) const {
  std::array<std::uint8_t, 64> signature{};
  std::size_t length = signature.size();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // The digest argument stays null because Ed25519 does its own hashing, and OpenSSL offers it
  // only through the one-shot call.
  bool signed_ok = context != nullptr && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, as_key(key_)) == 1 &&
                   EVP_DigestSign(context, signature.data(), &length,
                                  reinterpret_cast<unsigned char const*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(context);
  if (!signed_ok || length != signature.size()) throw std::runtime_error("Ed25519 signing failed");
  return signature;
}

std::string MinisignSigner::sign_file(std::string_view data, MinisignAlgorithm algorithm,
                                      std::string_view trusted_comment) const {
  std::array<std::uint8_t, 64> signature{};
  if (algorithm == MinisignAlgorithm::Prehashed) {
    auto digest = blake2b_512(std::span(reinterpret_cast<std::uint8_t const*>(data.data()), data.size()));
    signature = sign(std::string_view(reinterpret_cast<char const*>(digest.data()), digest.size()));
  } else {
    signature = sign(data);
  }
  // The second letter tells a verifier whether to hash the data first. 2 + 8 + 64 bytes give 74,
  // or 100 base64 characters.
  std::vector<std::uint8_t> line = {'E', static_cast<std::uint8_t>(algorithm == MinisignAlgorithm::Prehashed ? 'D' : 'd')};
  line.insert(line.end(), key_id_.begin(), key_id_.end());
  line.insert(line.end(), signature.begin(), signature.end());
  // Covers the 64 raw signature bytes and the comment text without its "trusted comment: " label;
  // the 44-character default comment gives 108 bytes.
  std::string global_message(signature.begin(), signature.end());
  global_message += trusted_comment;
  auto global = sign(global_message);
  return "untrusted comment: signature from minisign secret key\n" + base64_encode(line) + "\ntrusted comment: " +
         std::string(trusted_comment) + "\n" + base64_encode(std::span<std::uint8_t const>(global)) + "\n";
}

}  // namespace orv::testing
