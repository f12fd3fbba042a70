#include "media/opus_library.h"

#include <opus/opus.h>

#include "support/shared_library.h"

namespace orv {
namespace {

#define ORV_OPUS_FUNCTIONS(X) \
  X(opus_decoder_create)      \
  X(opus_decoder_destroy)     \
  X(opus_decode_float)        \
  X(opus_strerror)

struct OpusLibrary {
  static constexpr char const* soname = kOpusLibraryName;
  static constexpr char const* label = "libopus";
  ORV_LIBRARY_FUNCTIONS(ORV_OPUS_FUNCTIONS)
};

OpusLibrary const* opus_table() { return LazyLibrary<OpusLibrary>::table(); }

}  // namespace

Status load_opus_library_for_testing(std::string const& library) {
  return LazyLibrary<OpusLibrary>::load_for_testing(library);
}

Status opus_library_status() { return LazyLibrary<OpusLibrary>::status(); }

}  // namespace orv

// The libopus interface as local_opus.cpp sees it, forwarding to the loaded library. Hidden: a library loaded
// later that links libopus itself (the media framework's codecs) must bind its own functions, not these.
#pragma GCC visibility push(hidden)
extern "C" {

OpusDecoder* opus_decoder_create(opus_int32 rate, int channels, int* error) {
  if (auto const* table = orv::opus_table()) return table->opus_decoder_create(rate, channels, error);
  if (error != nullptr) *error = OPUS_INTERNAL_ERROR;
  return nullptr;
}

void opus_decoder_destroy(OpusDecoder* decoder) {
  if (auto const* table = orv::opus_table()) table->opus_decoder_destroy(decoder);
}

int opus_decode_float(OpusDecoder* decoder, unsigned char const* data, opus_int32 length, float* pcm, int frames,
                      int fec) {
  auto const* table = orv::opus_table();
  return table != nullptr ? table->opus_decode_float(decoder, data, length, pcm, frames, fec) : OPUS_INTERNAL_ERROR;
}

char const* opus_strerror(int error) {
  auto const* table = orv::opus_table();
  return table != nullptr ? table->opus_strerror(error) : "libopus is not available";
}

}  // extern "C"
#pragma GCC visibility pop
