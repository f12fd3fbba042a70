/*
 * Checks the object store signing, for uploads and for presigned URLs, against expected results
 * read from a JSON fixture. The first test covers the building blocks: encoding, timestamps and
 * key derivation. The next two run whole signatures with the bucket, key, credentials and clock
 * value of the fixture, so the results are reproducible. Secret-derived results are compared as
 * shortened digests, which keeps them out of failure output. The last test needs no fixture and
 * covers incomplete credentials.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/object_store_signing.h"
#include "support/crypto.h"
#include "support/files.h"
#include "support/hex.h"
#include "support/json.h"
#include "tests/support/test_paths.h"

namespace orv {
namespace {

// Vectors computed by tools/object-store-vectors/generate.py (Python's hmac and hashlib), not by this code.
Json const& vectors() {
  // Read once, at first use, and shared by the tests; a file that cannot be read gives a null
  // Json.
  static Json const loaded = [] {
    auto text = read_file_text(testing::fixtures_dir() / "object_store_signing_vectors.json");
    return text ? *parse_json(*text) : Json();
  }();
  return loaded;
}

// Text that is not valid hex gives an empty body instead of an error.
std::vector<std::uint8_t> bytes_of_hex(std::string const& hex) { return hex_decode(hex).value_or(std::vector<std::uint8_t>{}); }

// Failures show digests of secret-derived values, never the values.
std::string digest(std::string_view text) { return hex_lower(sha256(text)).substr(0, 16); }

TEST(ObjectStoreSigning, EncodingUrisAndTimestamps) {
  // Stops here if the fixture was not read, before anything is indexed or looped over.
  ASSERT_TRUE(vectors().is_object());
  for (auto const& pair : vectors()["percent_encoding"])
    EXPECT_EQ(tos_percent_encode(pair[0].get<std::string>()), pair[1].get<std::string>()) << pair[0];
  for (auto const& pair : vectors()["canonical_uris"])
    EXPECT_EQ(tos_canonical_uri(pair[0].get<std::string>()), pair[1].get<std::string>()) << pair[0];
  for (auto const& pair : vectors()["timestamps"])
    EXPECT_EQ(tos_timestamp(pair[0].get<std::int64_t>()), pair[1].get<std::string>()) << pair[0];
  std::string const credentials = vectors()["credentials"];
  // 22 is the length of "TOS_SECRET_ACCESS_KEY=", so this keeps everything after the equals sign.
  std::string const secret = credentials.substr(credentials.find("TOS_SECRET_ACCESS_KEY=") + 22);
  // Dropping the last character assumes that the secret is the final entry and that exactly one
  // character, such as a newline, follows it.
  Sha256Digest const key = tos_signing_key(secret.substr(0, secret.size() - 1), "20260709");
  EXPECT_EQ(digest(hex_lower(key)), digest(vectors()["signing_key_hex"].get<std::string>())) << "the signing keys differ";
}

TEST(ObjectStoreSigning, SignedPutMatchesTheVectors) {
  auto const& v = vectors();
  std::string const credentials = v["credentials"];
  std::int64_t const now = v["now"];
  for (auto const& expected : v["put"]) {
    auto const body = bytes_of_hex(expected["body_hex"]);
    auto signed_put = sign_object_put(credentials, v["bucket"].get<std::string>(), v["key"].get<std::string>(), body, now);
    ASSERT_TRUE(signed_put) << signed_put.error();
    EXPECT_EQ(signed_put->canonical_uri, expected["canonical_uri"].get<std::string>());
    EXPECT_EQ(signed_put->payload_hash, expected["payload_hash"].get<std::string>());
    EXPECT_EQ(signed_put->timestamp, expected["timestamp"].get<std::string>());
    // Rebuilt from the values the signing returned, so a mismatch in the text sent for signing
    // shows up separately from a wrong signature.
    std::string const request = tos_put_canonical_request(v["bucket"].get<std::string>(), signed_put->canonical_uri,
                                                          signed_put->payload_hash, signed_put->timestamp);
    EXPECT_EQ(request, expected["canonical_request"].get<std::string>());
    // Eight newlines separate nine lines, and the last line, the payload hash, has no newline
    // after it.
    EXPECT_EQ(std::count(request.begin(), request.end(), '\n'), 8);
    EXPECT_TRUE(request.ends_with(signed_put->payload_hash));
    EXPECT_EQ(digest(signed_put->authorization), digest(expected["authorization"].get<std::string>()))
        << "the Authorization values differ";
  }
}

TEST(ObjectStoreSigning, PresignedUrlMatchesTheVector) {
  auto const& v = vectors();
  auto url = presign_object_url(v["credentials"].get<std::string>(), v["bucket"].get<std::string>(),
                                v["key"].get<std::string>(), 600, v["now"].get<std::int64_t>());
  ASSERT_TRUE(url) << url.error();
  std::string const expected = v["presign"]["url"];
  EXPECT_EQ(digest(*url), digest(expected)) << "the presigned URLs differ";
  // Its visible shape: the query in order, the credential's slashes escaped, the signature last.
  auto const query = url->substr(url->find('?') + 1);
  EXPECT_TRUE(query.starts_with("X-Tos-Algorithm=TOS4-HMAC-SHA256&X-Tos-Content-Sha256=UNSIGNED-PAYLOAD&X-Tos-Credential="));
  // The date in the credential scope and the X-Tos-Date value both come from the fixture's clock
  // value, and 600 is the lifetime passed above.
  EXPECT_NE(query.find("%2F20260709%2Fcn-shanghai%2Ftos%2Frequest&X-Tos-Date=20260709T083015Z&X-Tos-Expires=600"
                       "&X-Tos-SignedHeaders=host&X-Tos-Signature="),
            std::string::npos);
  EXPECT_TRUE(url->starts_with("https://bucket.test/orvendale/design-references/"));
}

TEST(ObjectStoreSigning, SecretLookedUpBeforeAccessKey) {
  std::vector<std::uint8_t> const body{1, 2, 3};
  // In turn: no entries, no secret, and a secret that is present but empty, which counts as
  // missing.
  for (std::string_view credentials : {"", "TOS_ACCESS_KEY_ID=AK\n", "TOS_SECRET_ACCESS_KEY=\n"}) {
    EXPECT_EQ(sign_object_put(credentials, "b", "k", body, 0).error(), "未配置对象存储凭证");
    EXPECT_EQ(presign_object_url(credentials, "b", "k", 600, 0).error(), "未配置对象存储凭证");
  }
  // The access key id alone missing fails too (after the secret was found).
  EXPECT_EQ(sign_object_put("TOS_SECRET_ACCESS_KEY=s", "b", "k", body, 0).error(), "未配置对象存储凭证");
  EXPECT_EQ(presign_object_url("TOS_SECRET_ACCESS_KEY=s", "b", "k", 600, 0).error(), "未配置对象存储凭证");
}

}  // namespace
}  // namespace orv
