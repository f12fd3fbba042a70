// The text decoders of local references: UTF-16 either way, the byte-order-mark sniffing GBK decode, Windows-1252
// and Word's special characters. Whatever the bytes, the result is valid UTF-8.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "support/text.h"
#include "workspace/legacy_doc.h"
#include "workspace/reference_limits.h"
#include "workspace/reference_text.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > orv::kReferenceSizeLimitDefault) return 0;
  auto const bytes = orv::fuzz::as_text(data, size);
  auto const text = orv::decode_reference_text(bytes);
  ORV_FUZZ_CHECK(orv::is_valid_utf8(text.text));
  ORV_FUZZ_CHECK(orv::is_valid_utf8(orv::decode_utf16_text(bytes, orv::ByteOrder::kBigEndian)));
  ORV_FUZZ_CHECK(orv::is_valid_utf8(orv::decode_gbk_text(bytes)));
  auto const western = orv::decode_windows_1252(bytes);
  ORV_FUZZ_CHECK(orv::is_valid_utf8(western));
  auto const plain = orv::decode_legacy_doc_chars(western);
  ORV_FUZZ_CHECK(orv::is_valid_utf8(plain));
  for (char c : plain) ORV_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n');
  return 0;
}
