// Word 97–2003 documents: the compound-file container (header, DIFAT, FAT, directory, mini stream) and the
// document's FIB, CLX and piece table, over bytes in memory as the reader sees a file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "support/text.h"
#include "workspace/compound_file.h"
#include "workspace/legacy_doc.h"
#include "workspace/reference_limits.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > orv::kReferenceSizeLimitDefault) return 0;  // a .doc is never read past its size limit
  auto file = orv::CompoundFile::open_bytes(orv::fuzz::as_text(data, size));
  if (!file) return 0;
  auto text = orv::extract_legacy_doc_text_from([&](std::string_view path) -> orv::Result<std::string> {
    auto stream = file->read_stream(path);
    ORV_FUZZ_CHECK(!stream || stream->size() <= size);  // no stream is larger than the file holding it
    if (!stream) return orv::fail("stream");
    return std::move(*stream);
  });
  if (text) {
    ORV_FUZZ_CHECK(orv::is_valid_utf8(text->text));
    ORV_FUZZ_CHECK(text->text.size() <= size * 3);  // every character comes from at least one byte of a stream
  }
  return 0;
}
