/*
 * Parses minisign public keys and signatures from text and checks a signature over a block of
 * data. Both parsers cut the text into lines, decode each base64 line to an exact size and copy
 * fixed byte ranges into the result. They check only form; the cryptography happens in
 * minisign_verify, which takes their results together with the data.
 */
#include "support/minisign.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "support/base64.h"
#include "support/crypto.h"

namespace orv {
namespace {

// Has no space after the colon, so an untrusted comment that is empty still matches.
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Splits into lines at LF, dropping one trailing CR from each and the empty line after a final LF.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without this exit, npos + 1 would wrap to 0, nothing would be removed and the last line
    // would be pushed forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view trim_trailing_blanks(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

Result<std::vector<std::uint8_t>> decode_line(std::string_view line, std::size_t expected_size,
                                             std::string_view what) {
  auto bytes = base64_decode_strict(trim_trailing_blanks(line));
  if (!bytes) return fail("invalid base64 in the " + std::string(what) + ": " + bytes.error());
  // The callers copy from fixed offsets without further bounds checks, so a wrong length has to
  // stop here.
  if (bytes->size() != expected_size) {
    return fail("the " + std::string(what) + " has " + std::to_string(bytes->size()) + " bytes instead of " +
                std::to_string(expected_size));
  }
  return bytes;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  auto lines = split_lines(text);
  std::string_view key_line;
  if (lines.size() == 1) {
    key_line = lines[0];
  } else if (lines.size() == 2) {
    if (!lines[0].starts_with(kUntrustedPrefix)) return fail("the public key does not begin with an untrusted comment");
    key_line = lines[1];
  } else {
    return fail("the public key has " + std::to_string(lines.size()) + " lines instead of 2");
  }
  // 42 bytes: the tag at 0 and 1, the key id at 2 to 9, the key at 10 to 41.
  auto bytes = ORV_TRY(decode_line(key_line, 2 + 8 + 32, "public key"));
  if (bytes[0] != 'E' || bytes[1] != 'd') return fail("the public key is not an Ed25519 key");
  MinisignPublicKey key;
  std::copy_n(bytes.begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes.begin() + 10, 32, key.key.begin());
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() != 4) return fail("the signature has " + std::to_string(lines.size()) + " lines instead of 4");
  if (!lines[0].starts_with(kUntrustedPrefix)) return fail("the signature does not begin with an untrusted comment");
  auto bytes = ORV_TRY(decode_line(lines[1], 2 + 8 + 64, "signature"));
  MinisignSignature signature;
  if (bytes[0] == 'E' && bytes[1] == 'd') {
    signature.algorithm = MinisignAlgorithm::Pure;
  } else if (bytes[0] == 'E' && bytes[1] == 'D') {
    signature.algorithm = MinisignAlgorithm::Prehashed;
  } else {
    return fail("unknown signature algorithm");
  }
  std::copy_n(bytes.begin() + 2, 8, signature.key_id.begin());
  std::copy_n(bytes.begin() + 10, 64, signature.signature.begin());
  if (!lines[2].starts_with(kTrustedPrefix)) return fail("the signature has no trusted comment");
  // Blanks at the end are kept, unlike on the base64 lines: the global signature covers these
  // exact bytes, and a trimmed comment would no longer verify.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = ORV_TRY(decode_line(lines[3], 64, "global signature"));
  std::copy_n(global.begin(), 64, signature.global_signature.begin());
  return signature;
}

Status minisign_verify(MinisignPublicKey const& key, MinisignSignature const& signature,
                       std::span<std::uint8_t const> data) {
  // Ids are compared before any hashing, so a signature by another key gets a message naming both
  // ids rather than a plain mismatch.
  if (signature.key_id != key.key_id) {
    return fail("the signature was made with key " + minisign_key_id_text(signature.key_id) + ", not with key " +
                minisign_key_id_text(key.key_id));
  }
  bool data_ok = false;
  if (signature.algorithm == MinisignAlgorithm::Prehashed) {
    auto digest = blake2b_512(data);
    data_ok = ed25519_verify(key.key, digest, signature.signature);
  } else {
    data_ok = ed25519_verify(key.key, data, signature.signature);
  }
  if (!data_ok) return fail("the signature does not match the data");
  // The 64 signature bytes come first, then the comment without its prefix. Covering both ties the
  // comment to this one signature, so a comment moved over from another signature fails.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(key.key, global_message, signature.global_signature)) {
    return fail("the signature of the trusted comment does not verify");
  }
  return ok();
}

std::string minisign_key_id_text(MinisignKeyId const& id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // Walks from the last byte to the first, so the id bytes 01 02 03 04 05 06 07 08 print as
  // 0807060504030201. The test compares before it decrements, which lets the unsigned index reach
  // 0 and stop.
  for (std::size_t i = id.size(); i-- > 0;) {
    text += kDigits[id[i] >> 4];
    text += kDigits[id[i] & 0x0f];
  }
  return text;
}

}  // namespace orv
