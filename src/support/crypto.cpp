/*
 * Wraps OpenSSL's hashing, HMAC, ChaCha20-Poly1305 and Ed25519 checks, and supplies random bytes
 * and UUID text. OpenSSL contexts and keys sit in unique_ptr types, so an early return or an
 * exception frees them. Hash and MAC failures throw, the cipher functions return theirs as
 * results, and ed25519_verify turns them into false. The installed random source is process-wide:
 * random_source() looks it up on each call and falls back to the system's.
 */
#include "support/crypto.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "support/os_error.h"

namespace orv {
namespace {

// OpenSSL fails the hash and MAC primitives only when it cannot allocate or is broken; neither is a
// condition a caller can handle, so those surface as exceptions (bugs) rather than result values.
[[noreturn]] void openssl_broken(char const* what) {
  throw std::runtime_error(fmt::format("OpenSSL failure in {}", what));
}

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// The span points into `text` and copies nothing, so it is valid only as long as the characters
// behind `text`.
std::span<std::uint8_t const> as_bytes(std::string_view text) {
  return {reinterpret_cast<std::uint8_t const*>(text.data()), text.size()};
}

// The cipher calls take lengths as int.
constexpr std::size_t kMaxCipherInputBytes = INT_MAX - 64;

// Seal appends this many bytes and open splits the same number off the end, so both must use this
// constant.
constexpr std::size_t kAeadTagBytes = 16;

class SystemRandomSource final : public RandomSource {
 public:
  Status fill(std::span<std::uint8_t> out) override {
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked for. If a request for 300 bytes yields 256, the
    // next round asks for the remaining 44 at offset 256.
    while (filled < out.size()) {
      ssize_t const got = ::getrandom(out.data() + filled, out.size() - filled, 0);
      if (got < 0) {
        // An interrupted call wrote nothing, so `filled` stands and the same range is requested
        // again.
        if (errno == EINTR) continue;
        return fail(fmt::format("system random source failed: {}", last_os_error_text()));
      }
      filled += static_cast<std::size_t>(got);
    }
    return ok();
  }
};

// Null means that no source is installed. The pointer does not own its target.
std::atomic<RandomSource*> installed_random_source{nullptr};

}  // namespace

Sha256Digest sha256(std::span<std::uint8_t const> bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

Sha256Digest sha256(std::string_view bytes) { return sha256(as_bytes(bytes)); }

// Defined here so that the header needs no OpenSSL types.
struct Sha256::State {
  DigestContext context;
};

// The context is initialised at once, so update() and finish() can rely on a started digest. A
// throw from here still frees it through state_.
Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context.reset(EVP_MD_CTX_new());
  if (!state_->context) throw std::bad_alloc();
  if (EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1) openssl_broken("SHA-256 init");
}

// Defaulted here, where State is complete; unique_ptr could not delete the incomplete type the
// header declares.
Sha256::~Sha256() = default;

void Sha256::update(std::span<std::uint8_t const> bytes) {
  if (EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size()) != 1) openssl_broken("SHA-256 update");
}

void Sha256::update(std::string_view bytes) { update(as_bytes(bytes)); }

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  // The length is checked too, so a digest of another size would throw instead of being returned
  // partly filled.
  if (EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length) != 1 || length != digest.size()) {
    openssl_broken("SHA-256 final");
  }
  // Ready for a new message, so a reused hasher never mixes two inputs.
  if (EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1) openssl_broken("SHA-256 init");
  return digest;
}

Sha256Digest hmac_sha256(std::span<std::uint8_t const> key, std::span<std::uint8_t const> message) {
  Sha256Digest mac{};
  std::size_t length = 0;
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static constexpr std::uint8_t kNoKeyByte = 0;
  std::uint8_t const* key_data = key.empty() ? &kNoKeyByte : key.data();
  // For an empty key the pointer refers to the placeholder byte but the size stays 0, so that byte
  // never enters the MAC.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_data, key.size(), message.data(),
                message.size(), mac.data(), mac.size(), &length) == nullptr ||
      length != mac.size()) {
    openssl_broken("HMAC-SHA256");
  }
  return mac;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  return hmac_sha256(as_bytes(key), as_bytes(message));
}

// The caller must never use one nonce twice with the same key: ChaCha20 would repeat its
// keystream, and nothing here can notice.
Result<std::vector<std::uint8_t>> chacha20_poly1305_seal(std::span<std::uint8_t const, 32> key,
                                                         std::span<std::uint8_t const, 12> nonce,
                                                         std::span<std::uint8_t const> associated_data,
                                                         std::span<std::uint8_t const> plaintext) {
  // Checked before the casts to int below, which would otherwise turn a large size into a wrong
  // length. The margin of 64 also leaves room for the 16 tag bytes within an int.
  if (plaintext.size() > kMaxCipherInputBytes || associated_data.size() > kMaxCipherInputBytes) {
    return fail("input too large to seal");
  }
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return fail("cannot create cipher context");
  if (EVP_EncryptInit_ex2(context.get(), EVP_chacha20_poly1305(), key.data(), nonce.data(), nullptr) != 1) {
    return fail("cannot initialise ChaCha20-Poly1305");
  }
  int length = 0;
  // A null output pointer tells OpenSSL that the input is associated data: covered by the tag but
  // not encrypted or returned. It has to be passed before the plaintext.
  if (!associated_data.empty() &&
      EVP_EncryptUpdate(context.get(), nullptr, &length, associated_data.data(),
                        static_cast<int>(associated_data.size())) != 1) {
    return fail("cannot authenticate associated data");
  }
  // ChaCha20 is a stream cipher and adds no padding, so 100 bytes of plaintext give 100 of
  // ciphertext and a 16-byte tag, 116 in all.
  std::vector<std::uint8_t> sealed(plaintext.size() + kAeadTagBytes);
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(context.get(), sealed.data(), &written, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1) {
      return fail("cannot encrypt");
    }
  }
  if (EVP_EncryptFinal_ex(context.get(), sealed.data() + written, &length) != 1) return fail("cannot encrypt");
  written += length;
  // The tag is written at offset plaintext.size(), so the ciphertext must end exactly there.
  if (static_cast<std::size_t>(written) != plaintext.size()) return fail("cannot encrypt");
  // The tag can be fetched only after the final call, which completes it.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagBytes),
                          sealed.data() + plaintext.size()) != 1) {
    return fail("cannot compute authentication tag");
  }
  return sealed;
}

Result<std::vector<std::uint8_t>> chacha20_poly1305_open(std::span<std::uint8_t const, 32> key,
                                                         std::span<std::uint8_t const, 12> nonce,
                                                         std::span<std::uint8_t const> associated_data,
                                                         std::span<std::uint8_t const> ciphertext_and_tag) {
  // This check keeps the subtraction below from wrapping around. Exactly 16 bytes pass: they are
  // the tag of an empty plaintext.
  if (ciphertext_and_tag.size() < kAeadTagBytes) return fail("ciphertext shorter than its tag");
  if (ciphertext_and_tag.size() > kMaxCipherInputBytes || associated_data.size() > kMaxCipherInputBytes) {
    return fail("input too large to open");
  }
  std::size_t const ciphertext_size = ciphertext_and_tag.size() - kAeadTagBytes;
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return fail("cannot create cipher context");
  if (EVP_DecryptInit_ex2(context.get(), EVP_chacha20_poly1305(), key.data(), nonce.data(), nullptr) != 1) {
    return fail("cannot initialise ChaCha20-Poly1305");
  }
  int length = 0;
  if (!associated_data.empty() &&
      EVP_DecryptUpdate(context.get(), nullptr, &length, associated_data.data(),
                        static_cast<int>(associated_data.size())) != 1) {
    return fail("cannot authenticate associated data");
  }
  std::vector<std::uint8_t> plaintext(ciphertext_size);
  int written = 0;
  // The bytes produced here are not yet authenticated; they stay local until the final call has
  // checked the tag.
  if (ciphertext_size > 0 &&
      EVP_DecryptUpdate(context.get(), plaintext.data(), &written, ciphertext_and_tag.data(),
                        static_cast<int>(ciphertext_size)) != 1) {
    return fail("cannot decrypt");
  }
  // OpenSSL only reads the tag it is given here; the const_cast never leads to a write.
  auto* tag = const_cast<std::uint8_t*>(ciphertext_and_tag.data() + ciphertext_size);
  // The expected tag must be set before EVP_DecryptFinal_ex, which compares it with the computed
  // one.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagBytes), tag) != 1) {
    return fail("cannot set authentication tag");
  }
  if (EVP_DecryptFinal_ex(context.get(), plaintext.data() + written, &length) != 1) {
    // Nothing of an unauthenticated plaintext leaves this function.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return fail("authentication tag mismatch");
  }
  return plaintext;
}

// Returns false for a key OpenSSL rejects or a failed allocation as well as for a wrong signature,
// so a caller cannot tell these apart.
bool ed25519_verify(std::span<std::uint8_t const, 32> public_key, std::span<std::uint8_t const> message,
                    std::span<std::uint8_t const, 64> signature) {
  Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  DigestContext context(EVP_MD_CTX_new());
  if (!context) return false;
  // The digest type is null because Ed25519 does its own hashing. For the same reason the whole
  // message goes through the one-shot EVP_DigestVerify.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::array<std::uint8_t, 64> blake2b_512(std::span<std::uint8_t const> bytes) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1 ||
      length != digest.size()) {
    openssl_broken("BLAKE2b-512");
  }
  return digest;
}

// Built at the first call, which C++ makes safe across threads, and kept until the process exits.
RandomSource& system_random() {
  static SystemRandomSource source;
  return source;
}

// The caller keeps ownership and must leave the source alive while it is installed or a reference
// from random_source() is in use.
void set_random_source_for_testing(RandomSource* source) { installed_random_source.store(source); }

RandomSource& random_source() {
  RandomSource* source = installed_random_source.load();
  return source != nullptr ? *source : system_random();
}

// Draws 16 bytes and overwrites 6 bits with the version and variant, which leaves 122 random bits.
Result<std::string> uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  ORV_TRY(random_source().fill(bytes));
  // The high four bits become 4 and the low four stay random: 0xab becomes 0x4b.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  // The top two bits become binary 10: 0xff becomes 0xbf, so this digit of the text is 8, 9, a or
  // b.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits; with the 32
    // digits they make the 36 characters reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return text;
}

}  // namespace orv
