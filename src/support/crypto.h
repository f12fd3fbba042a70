#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace orv {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<std::uint8_t const> bytes);
Sha256Digest sha256(std::string_view bytes);
// Incremental form, for files read in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256 const&) = delete;
  Sha256& operator=(Sha256 const&) = delete;
  void update(std::span<std::uint8_t const> bytes);
  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest hmac_sha256(std::span<std::uint8_t const> key, std::span<std::uint8_t const> message);
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

// ChaCha20-Poly1305 (IETF, 12-byte nonce, 16-byte tag appended to the ciphertext).
Result<std::vector<std::uint8_t>> chacha20_poly1305_seal(std::span<std::uint8_t const, 32> key,
                                                         std::span<std::uint8_t const, 12> nonce,
                                                         std::span<std::uint8_t const> associated_data,
                                                         std::span<std::uint8_t const> plaintext);
// Fails when the tag does not match.
Result<std::vector<std::uint8_t>> chacha20_poly1305_open(std::span<std::uint8_t const, 32> key,
                                                         std::span<std::uint8_t const, 12> nonce,
                                                         std::span<std::uint8_t const> associated_data,
                                                         std::span<std::uint8_t const> ciphertext_and_tag);

// Ed25519 signature check (minisign update signatures).
bool ed25519_verify(std::span<std::uint8_t const, 32> public_key, std::span<std::uint8_t const> message,
                    std::span<std::uint8_t const, 64> signature);
// BLAKE2b-512 (minisign's prehashed signatures).
std::array<std::uint8_t, 64> blake2b_512(std::span<std::uint8_t const> bytes);

// The system random source; tests install a deterministic one.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual Status fill(std::span<std::uint8_t> out) = 0;
};
RandomSource& system_random();
// Replaces the process-wide source (tests); nullptr restores the system one.
void set_random_source_for_testing(RandomSource* source);
RandomSource& random_source();

// Lowercase UUID v4 text from the current random source.
Result<std::string> uuid_v4();

}  // namespace orv
