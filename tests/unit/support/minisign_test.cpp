/*
 * Checks parsing of minisign public key and signature files, and verification against data. A test
 * signer produces the files, and a helper takes them through the order real use needs: parse the
 * key, parse the signature, then verify both against the bytes. The refusal tests alter one thing
 * at a time, so each message can be tied to the check that gives it: the key id, the signature
 * over the data, or the one over the trusted comment.
 */
#include "support/minisign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/base64.h"
#include "tests/support/minisign_signer.h"

namespace orv {
namespace {

using testing::MinisignSigner;
using namespace std::string_literals;

// Gives a view of the text's own memory without copying, so the text must outlive the span.
std::span<std::uint8_t const> bytes_of(std::string_view text) {
  return {reinterpret_cast<std::uint8_t const*>(text.data()), text.size()};
}

// Parse failures get a `key: ` or `signature: ` prefix, while a failure to verify is passed on
// unchanged. A test that expects a bare message therefore also shows that both files parsed.
Status verify_file(std::string const& public_key_file, std::string const& signature_file, std::string_view data) {
  auto key = parse_minisign_public_key(public_key_file);
  if (!key) return fail("key: " + key.error());
  auto signature = parse_minisign_signature(signature_file);
  if (!signature) return fail("signature: " + signature.error());
  return minisign_verify(*key, *signature, bytes_of(data));
}

TEST(Minisign, PublicKeyFileHasTheDocumentedShape) {
  MinisignSigner signer({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
  std::string file = signer.public_key_file();
  // Two lines of 57 bytes each. The comment has 56 characters and a line end; the key line encodes
  // 2 algorithm bytes, 8 id bytes and 32 key bytes, and 42 bytes make 56 base64 characters.
  EXPECT_EQ(file.size(), 114u);
  // The id is printed with its last byte first, so 11 22 ... 88 reads 8877665544332211.
  EXPECT_THAT(file, ::testing::StartsWith("untrusted comment: minisign public key: 8877665544332211\n"));
  auto key = parse_minisign_public_key(file);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->key_id, signer.key_id());
  // The key line alone is accepted too, and so are CRLF line ends.
  EXPECT_TRUE(parse_minisign_public_key(file.substr(file.find('\n') + 1)));
  std::string crlf = file;
  crlf.replace(crlf.find('\n'), 1, "\r\n");
  EXPECT_TRUE(parse_minisign_public_key(crlf));
}

TEST(Minisign, BothSignatureFormsVerify) {
  MinisignSigner signer;
  // The `s` suffix keeps the bytes after the NUL; a plain literal would be cut there.
  std::string const data = "the update package\0with a NUL"s;
  for (auto algorithm : {MinisignAlgorithm::Prehashed, MinisignAlgorithm::Pure}) {
    std::string file = signer.sign_file(data, algorithm);
    auto parsed = parse_minisign_signature(file);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->algorithm, algorithm);
    EXPECT_EQ(parsed->trusted_comment, "timestamp:1700000000\tfile:orvendale.AppImage");
    auto verified = verify_file(signer.public_key_file(), file, data);
    EXPECT_TRUE(verified) << verified.error();
  }
  // Empty data is still data.
  EXPECT_TRUE(verify_file(signer.public_key_file(), signer.sign_file(""), ""));
}

TEST(Minisign, RefusesWhatDoesNotVerify) {
  MinisignSigner signer;
  MinisignSigner other_same_id;  // same key id, different key
  MinisignSigner other_id({9, 9, 9, 9, 9, 9, 9, 9});
  std::string const data = "the update package";

  for (auto algorithm : {MinisignAlgorithm::Prehashed, MinisignAlgorithm::Pure}) {
    SCOPED_TRACE(algorithm == MinisignAlgorithm::Pure ? "Ed" : "ED");
    std::string file = signer.sign_file(data, algorithm);

    auto tampered = verify_file(signer.public_key_file(), file, "the update packagE");
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error(), "the signature does not match the data");

    // The ids match, so the id check lets this pair through and the refusal has to come from the
    // signature itself.
    auto wrong_key = verify_file(other_same_id.public_key_file(), file, data);
    ASSERT_FALSE(wrong_key);
    EXPECT_EQ(wrong_key.error(), "the signature does not match the data");

    auto wrong_id = verify_file(other_id.public_key_file(), file, data);
    ASSERT_FALSE(wrong_id);
    // A different id is reported by name, not as a mismatch of the data. The signer's default id
    // is the bytes 1 to 8, again printed from the last byte to the first.
    EXPECT_EQ(wrong_id.error(), "the signature was made with key 0807060504030201, not with key 0909090909090909");

    // A changed trusted comment keeps the data signature but breaks the global one.
    std::string changed = file;
    // The new text has the same 20 characters, so the file keeps its layout and still parses.
    changed.replace(changed.find("timestamp:1700000000"), 20, "timestamp:1800000000");
    auto comment = verify_file(signer.public_key_file(), changed, data);
    ASSERT_FALSE(comment);
    EXPECT_EQ(comment.error(), "the signature of the trusted comment does not verify");
  }

  // The algorithm byte is covered too: a prehashed signature relabelled as legacy no longer verifies.
  auto parsed = parse_minisign_signature(signer.sign_file(data));
  ASSERT_TRUE(parsed);
  // Changed in the parsed value, not in the file, so parsing cannot be what refuses it.
  parsed->algorithm = MinisignAlgorithm::Pure;
  EXPECT_FALSE(minisign_verify(*parse_minisign_public_key(signer.public_key_file()), *parsed, bytes_of(data)));
}

TEST(Minisign, MalformedFilesAreRefused) {
  MinisignSigner signer;
  std::string const good = signer.sign_file("x");
  // Returns a line of the good file, counted from zero and without its line end, so the cases
  // below can rebuild the file with one part changed.
  auto line = [&](int index) {
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) start = good.find('\n', start) + 1;
    return good.substr(start, good.find('\n', start) - start);
  };
  std::vector<std::uint8_t> raw = *base64_decode_strict(line(1));
  // The second of the two algorithm bytes that begin the decoded line. The rest stays intact, so
  // the length check still passes.
  raw[1] = 'X';
  struct Case {
    std::string text;
    std::string error;
  } const cases[] = {
      {"", "the signature has 0 lines instead of 4"},
      {line(0) + "\n" + line(1) + "\n" + line(2) + "\n", "the signature has 3 lines instead of 4"},
      {"comment\n" + line(1) + "\n" + line(2) + "\n" + line(3) + "\n",
       "the signature does not begin with an untrusted comment"},
      {line(0) + "\n" + line(1).substr(4) + "\n" + line(2) + "\n" + line(3) + "\n", "the signature has 71 bytes instead of 74"},
      {line(0) + "\n" + line(1) + "!\n" + line(2) + "\n" + line(3) + "\n", "invalid base64 in the signature: "},
      {line(0) + "\n" + base64_encode(raw) + "\n" + line(2) + "\n" + line(3) + "\n", "unknown signature algorithm"},
      {line(0) + "\n" + line(1) + "\ncomment: x\n" + line(3) + "\n", "the signature has no trusted comment"},
  };
  // Messages are compared by their beginning, because the base64 one goes on with a detail the
  // table leaves out.
  for (auto const& c : cases) {
    auto parsed = parse_minisign_signature(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_THAT(parsed.error(), ::testing::StartsWith(c.error));
  }

  std::string key = signer.public_key_file();
  EXPECT_FALSE(parse_minisign_public_key(""));
  // The key line alone is accepted, but a line before it must be a proper untrusted comment.
  EXPECT_FALSE(parse_minisign_public_key("comment\n" + key.substr(key.find('\n') + 1)));
  std::string curve = key;
  curve[key.find('\n') + 2] = 'X';  // "RWQ" -> "RXQ": the algorithm is "Et", no longer "Ed"
  EXPECT_FALSE(parse_minisign_public_key(curve));
}

}  // namespace
}  // namespace orv
