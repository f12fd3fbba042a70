// The Range header of a video request as a page sends it: every text gives a 206 within the registered size
// and the reply cap, or a 416.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "media/video_scheme.h"
#include "media/video_sources.h"
#include "support/files.h"

namespace {

constexpr std::size_t kVideoSize = 5000;

struct Fixture {
  orv::VideoSourceState state;
  std::string token;
  std::filesystem::path path;

  Fixture() {
    path = std::filesystem::temp_directory_path() / ("orvendale-range-fuzz-" + std::to_string(::getpid()) + ".webm");
    std::string bytes(kVideoSize, 'v');
    bytes.replace(0, 4, "\x1a\x45\xdf\xa3");
    ORV_FUZZ_CHECK(orv::write_file(path, bytes));
    token = orv::register_video_file(path, state).value().token;
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > 8192) return 0;  // the loopback server refuses longer headers
  static Fixture fixture;
  std::string_view const range = orv::fuzz::as_text(data, size);
  orv::VideoResponse const response = orv::serve_video_source_request(fixture.state, "GET", "/" + fixture.token, range);
  ORV_FUZZ_CHECK(response.status == 206 || response.status == 416);
  if (response.status == 206) {
    ORV_FUZZ_CHECK(!response.body.empty() && response.body.size() <= kVideoSize);
    ORV_FUZZ_CHECK(response.headers.size() == 5 && response.headers[2].first == "Content-Range");
    ORV_FUZZ_CHECK(response.headers[2].second.ends_with("/5000"));
  } else {
    ORV_FUZZ_CHECK(response.body.empty() && response.headers.size() == 1);
  }
  return 0;
}
