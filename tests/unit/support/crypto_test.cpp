/*
 * Checks hashes, HMAC, authenticated encryption, signatures and random UUIDs against known
 * answers, then against altered input that has to be refused. Hex constants become bytes through
 * from_hex and array_from_hex, and digests go back through to_hex so that a mismatch prints as
 * readable text. The UUID tests also swap the shared random source through InstalledRandomSource,
 * whose destructor puts the system source back. A source therefore has to be declared before its
 * installer, so that it is destroyed after it.
 */
#include "support/crypto.h"

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orv {
namespace {

// Takes two digits per byte, so "0700" gives 07 and 00. The i + 1 bound drops an odd last digit
// and lets empty text give an empty vector.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    // stoul needs an owning string, hence the copy. It throws when a pair does not start with a
    // number.
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// A wrong length is recorded but does not stop the test, since ASSERT cannot return from a
// function with a result. Copying the smaller of the two sizes keeps both ranges in bounds, and
// missing bytes stay zero.
template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
  auto const bytes = from_hex(hex);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// High nibble first, in lower case like the expected strings: 0xba gives 'b' from 0xba >> 4 = 11,
// then 'a' from the low nibble 10.
std::string to_hex(std::span<std::uint8_t const> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (auto const byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

// Points into the text without copying, so the text must outlive the span.
std::span<std::uint8_t const> message_bytes(std::string_view text) {
  return {reinterpret_cast<std::uint8_t const*>(text.data()), text.size()};
}

struct DigestCase {
  std::string message;
  std::string expected_hex;
};

// FIPS 180-2 examples.
std::vector<DigestCase> const kSha256Cases = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, PublishedVectorsOneShotAndInPieces) {
  for (auto const& [message, expected] : kSha256Cases) {
    // Traces the length and not the message, because one case is a million characters long.
    SCOPED_TRACE(message.size());
    EXPECT_EQ(to_hex(sha256(message)), expected);
    EXPECT_EQ(to_hex(sha256(message_bytes(message))), expected);

    // Uneven pieces, so block boundaries fall inside updates.
    Sha256 hasher;
    std::string_view rest = message;
    // Pieces grow as 1, 4, 13, 40, 121 and so on, the last one cut to what is left: "abc" goes in
    // as 1 and then 2 bytes. The empty message skips the loop, which also covers finish without an
    // update.
    for (std::size_t piece = 1; !rest.empty(); piece = piece * 3 + 1) {
      std::size_t const take = std::min(piece, rest.size());
      hasher.update(rest.substr(0, take));
      rest.remove_prefix(take);
    }
    EXPECT_EQ(to_hex(hasher.finish()), expected);
  }
}

// If finish kept its state, the second digest would cover "ababc" and differ from the one for
// "abc".
TEST(Sha256, FinishStartsAFreshMessage) {
  Sha256 hasher;
  hasher.update("ab");
  (void)hasher.finish();
  hasher.update(std::string_view("abc"));
  EXPECT_EQ(to_hex(hasher.finish()), kSha256Cases[1].expected_hex);
}

TEST(HmacSha256, Rfc4231Cases) {
  struct Case {
    std::string key;
    std::string message;
    std::string expected_hex;
  };
  std::vector<Case> const cases = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // An empty key is legal and must not be mistaken for "no key".
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  // The empty key and message must stay the last case, because the check after the loop takes its
  // expected value from cases.back().
  for (auto const& [key, message, expected] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(to_hex(hmac_sha256(key, message)), expected);
    EXPECT_EQ(to_hex(hmac_sha256(message_bytes(key), message_bytes(message))), expected);
  }
  // Empty spans carry a null pointer, which OpenSSL reads as "no key".
  EXPECT_EQ(to_hex(hmac_sha256(std::span<std::uint8_t const>{}, std::span<std::uint8_t const>{})),
            cases.back().expected_hex);
}

// RFC 8439 section 2.8.2.
class ChaCha20Poly1305Test : public ::testing::Test {
 protected:
  std::array<std::uint8_t, 32> const key = array_from_hex<32>(
      "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::array<std::uint8_t, 12> const nonce = array_from_hex<12>("070000004041424344454647");
  std::vector<std::uint8_t> const associated_data = from_hex("50515253c0c1c2c3c4c5c6c7");
  std::string const plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  // The ciphertext, as long as the 114-byte plaintext, followed by the 16-byte tag in the last
  // literal: 130 bytes together.
  std::vector<std::uint8_t> const sealed = from_hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e"
      "060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576"
      "d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
};

TEST_F(ChaCha20Poly1305Test, SealsAndOpensTheRfcVector) {
  auto const result = chacha20_poly1305_seal(key, nonce, associated_data, message_bytes(plaintext));
  // Stops here on failure, since the next line reads a value that a failed result does not have.
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(to_hex(*result), to_hex(sealed));

  auto const opened = chacha20_poly1305_open(key, nonce, associated_data, sealed);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plaintext);
}

TEST_F(ChaCha20Poly1305Test, RefusesAnyChangedByte) {
  // A byte of the ciphertext, a byte of the tag, and the associated data.
  for (std::size_t const index : {std::size_t{0}, sealed.size() - 20, sealed.size() - 1}) {
    // With 130 sealed bytes the indexes are 0, 110 and 129. The tag starts at 114, so the first
    // two hit ciphertext and the last hits the tag.
    SCOPED_TRACE(index);
    // A new copy for each index, so that exactly one bit differs from the good input.
    auto tampered = sealed;
    tampered[index] ^= 0x01;
    auto const opened = chacha20_poly1305_open(key, nonce, associated_data, tampered);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "authentication tag mismatch");
  }
  // Associated data is authenticated but not carried in the sealed bytes, so opening needs the
  // same data and nonce as sealing.
  auto other_data = associated_data;
  other_data.back() ^= 0x80;
  EXPECT_FALSE(chacha20_poly1305_open(key, nonce, other_data, sealed));
  auto other_nonce = nonce;
  other_nonce[0] ^= 0x01;
  EXPECT_FALSE(chacha20_poly1305_open(key, other_nonce, associated_data, sealed));
}

TEST_F(ChaCha20Poly1305Test, EmptyPlaintextAndTruncatedInput) {
  auto const sealed_empty = chacha20_poly1305_seal(key, nonce, {}, {});
  ASSERT_TRUE(sealed_empty) << sealed_empty.error();
  // Nothing to encrypt leaves just the 16-byte tag, which still has to open, to an empty result
  // and not an error.
  EXPECT_EQ(sealed_empty->size(), 16u);
  auto const opened = chacha20_poly1305_open(key, nonce, {}, *sealed_empty);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->empty());

  // 15 bytes cannot hold the tag, and an unsigned 15 - 16 would wrap to a huge ciphertext length,
  // so this input has to be refused up front.
  std::vector<std::uint8_t> const short_input(sealed.begin(), sealed.begin() + 15);
  EXPECT_FALSE(chacha20_poly1305_open(key, nonce, associated_data, short_input));
}

TEST(Ed25519, Rfc8032TestsOneAndTwo) {
  // All three fields are hex, the message too: "72" is the single byte 0x72, not two characters.
  struct Case {
    std::string public_key;
    std::string message;
    std::string signature;
  };
  std::vector<Case> const cases = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
       "e24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302"
       "aeeb00d291612bb0c00"},
  };
  for (auto const& [public_hex, message_hex, signature_hex] : cases) {
    SCOPED_TRACE(public_hex);
    auto const public_key = array_from_hex<32>(public_hex);
    auto const signature = array_from_hex<64>(signature_hex);
    auto message = from_hex(message_hex);
    EXPECT_TRUE(ed25519_verify(public_key, message, signature));

    // An added zero byte changes only the length. For the empty message it tells no bytes from one
    // zero byte.
    auto changed_message = message;
    changed_message.push_back(0x00);
    EXPECT_FALSE(ed25519_verify(public_key, changed_message, signature));
    auto changed_signature = signature;
    // Byte 10 lies in the first 32-byte half of the signature, the encoded point R.
    changed_signature[10] ^= 0x04;
    EXPECT_FALSE(ed25519_verify(public_key, message, changed_signature));
  }
  // The key of one test does not verify the other's signature.
  EXPECT_FALSE(ed25519_verify(array_from_hex<32>(cases[1].public_key), {}, array_from_hex<64>(cases[0].signature)));
}

TEST(Blake2b512, Rfc7693Abc) {
  EXPECT_EQ(to_hex(blake2b_512(message_bytes("abc"))),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf"
            "1925ab92386edd4009923");
}

// Installs a source for one test and always restores the system one.
class InstalledRandomSource {
 public:
  // Only the pointer is handed over, so the source must outlive this object. Installers do not
  // nest: the destructor goes back to the system source, not to the one installed before.
  explicit InstalledRandomSource(RandomSource& source) { set_random_source_for_testing(&source); }
  ~InstalledRandomSource() { set_random_source_for_testing(nullptr); }
};

// Makes each drawn byte the same, so the expected UUID can be worked out by hand.
class FixedByteSource final : public RandomSource {
 public:
  explicit FixedByteSource(std::uint8_t byte) : byte_(byte) {}
  Status fill(std::span<std::uint8_t> out) override {
    std::fill(out.begin(), out.end(), byte_);
    return ok();
  }

 private:
  std::uint8_t byte_;
};

// Leaves the buffer untouched, so a caller that ignored the status would go on with bytes that are
// not random.
class FailingSource final : public RandomSource {
 public:
  Status fill(std::span<std::uint8_t>) override { return fail("no entropy"); }
};

TEST(UuidV4, FormatAndVersionBitsOverManyDraws) {
  // The third group must start with the version digit 4. The fourth starts with 8, 9, a or b, the
  // digits whose top two bits are 10.
  std::regex const pattern("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto const uuid = uuid_v4();
    ASSERT_TRUE(uuid) << uuid.error();
    ASSERT_TRUE(std::regex_match(*uuid, pattern)) << *uuid;
    seen.insert(*uuid);
  }
  // With 122 random bits, a repeat in 2000 draws is not a plausible accident and would point to
  // reused bytes.
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(UuidV4, InstalledSourceDecidesTheBitsAndItsFailureIsReported) {
  {
    FixedByteSource ones(0xff);
    InstalledRandomSource installed(ones);
    // All-one input shows the bits forced to zero: byte 6 turns from ff to 4f and byte 8 from ff
    // to bf. The zero source below shows the forced ones, 40 and 80.
    EXPECT_EQ(uuid_v4().value(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  }
  {
    FixedByteSource zeros(0x00);
    InstalledRandomSource installed(zeros);
    EXPECT_EQ(uuid_v4().value(), "00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(&random_source(), &zeros);
  }
  {
    FailingSource failing;
    InstalledRandomSource installed(failing);
    auto const uuid = uuid_v4();
    ASSERT_FALSE(uuid);
    EXPECT_EQ(uuid.error(), "no entropy");
  }
  // Holds only because each installer above has left its block by now.
  EXPECT_EQ(&random_source(), &system_random());
}

TEST(SystemRandom, FillsLargeBuffersAndIsSafeAcrossThreads) {
  // Linux hands out at most 32 MiB - 1 per getrandom call, so this takes a second round.
  std::vector<std::uint8_t> large(32 * 1024 * 1024 + 1024);
  ASSERT_TRUE(system_random().fill(large));
  // These last 1024 bytes start at the 32 MiB mark. A fill that stopped after one round would
  // leave the zeros the vector began with.
  EXPECT_NE(std::count(large.end() - 1024, large.end(), 0), 1024);
  std::vector<std::uint8_t> first(32), second(32);
  ASSERT_TRUE(system_random().fill(first));
  ASSERT_TRUE(system_random().fill(second));
  EXPECT_NE(first, second);

  // The eight buckets exist before a thread starts and the outer vector does not grow, so each
  // thread appends to its own bucket without a lock.
  std::vector<std::vector<std::string>> drawn(8);
  std::vector<std::thread> threads;
  for (auto& bucket : drawn) {
    threads.emplace_back([&bucket] {
      for (int i = 0; i < 200; ++i) bucket.push_back(uuid_v4().value());
    });
  }
  // Joining comes first, because the buckets are read without a lock below.
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (auto const& bucket : drawn) all.insert(bucket.begin(), bucket.end());
  EXPECT_EQ(all.size(), 8u * 200u);
}

}  // namespace
}  // namespace orv
