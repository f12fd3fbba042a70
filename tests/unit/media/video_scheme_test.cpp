/*
 * Checks how a request for a registered video turns into a status, headers and body, by calling
 * the handler directly without a server. The fixture registers a small and a large MP4 in a new
 * state for each test and keeps their contents, so bodies can be compared with the matching slice.
 * One test runs a table of Range values; the other covers HEAD, path forms and failures. That
 * second test damages its files as it goes, so its steps depend on their order.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/video_scheme.h"
#include "media/video_sources.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// The pattern repeats every 256 bytes, so a slice taken a few bytes off does not match. The
// explicit length 8 is needed because the literal starts with NUL bytes, and it is split after
// \x18 because the `f` of `ftyp` would otherwise be read as another hex digit.
std::string video_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 13 + 1) & 0xFF);
  bytes.replace(0, 8, std::string("\0\0\0\x18" "ftyp", 8));
  return bytes;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers plain_headers() { return {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", "*"}}; }

// `end` is inclusive, so 0-99 has length 100. Headers are compared as a vector, which makes their
// order part of the expectation.
Headers partial_headers(std::uint64_t start, std::uint64_t end, std::uint64_t size) {
  return {{"Content-Type", "video/mp4"},
          {"Content-Length", std::to_string(end - start + 1)},
          {"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size)},
          {"Accept-Ranges", "bytes"},
          {"Access-Control-Allow-Origin", "*"}};
}

class VideoScheme : public ::testing::Test {
 protected:
  void SetUp() override {
    small_content_ = video_bytes(1000);
    // Larger than the 1048576 bytes a single answer carries, so the cap shows up in the cases.
    large_content_ = video_bytes(10'000'000);
    small_ = register_video_file(dir_.write("small.mp4", small_content_), state_).value().token;
    large_ = register_video_file(dir_.write("large.mp4", large_content_), state_).value().token;
  }

  testing::TempDir dir_;
  VideoSourceState state_;
  std::string small_content_, large_content_;
  std::string small_, large_;
};

TEST_F(VideoScheme, Ranges) {
  struct Case {
    char const* method;
    bool large;
    std::optional<std::string> range;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> expected;  // the bytes served; none: 416
  };
  // A request without a range still gets a 206, capped at bytes 0-1048575. Ends past the file are
  // clamped: `-500` of 1000 bytes is 500-999, `-5000` is the whole file. Of several ranges the
  // first is served. A start of 18446744073709551616 is 2^64 and overflows to a 416, while
  // 18446744073709551615 still fits as an end and is clamped to 999.
  std::vector<Case> const cases = {
      {"GET", true, std::nullopt, {{0, 1'048'575}}},
      {"GET", false, std::nullopt, {{0, 999}}},
      {"GET", false, "bytes=0-0", {{0, 0}}},
      {"GET", false, "bytes=-500", {{500, 999}}},
      {"GET", false, "bytes=-5000", {{0, 999}}},
      {"GET", false, "bytes=-0", std::nullopt},
      {"GET", false, "bytes=-", std::nullopt},
      {"GET", false, "bytes=1000-", std::nullopt},
      {"GET", false, "bytes=999-", {{999, 999}}},
      {"GET", false, "bytes=5-2", std::nullopt},
      {"GET", false, "bytes=5-5000", {{5, 999}}},
      {"GET", true, "bytes=0-999999999", {{0, 1'048'575}}},
      {"GET", true, "bytes=9000000-", {{9'000'000, 9'999'999}}},
      {"GET", false, "bytes=0-99,200-299", {{0, 99}}},
      {"GET", false, "Bytes=0-", std::nullopt},
      {"GET", false, "bytes= 0-10", std::nullopt},
      {"GET", false, "bytes=0x10-", std::nullopt},
      {"GET", false, "bytes=+5-", {{5, 999}}},
      {"GET", false, "bytes=++5-", std::nullopt},
      {"GET", false, "bytes=5", std::nullopt},
      {"GET", false, "", std::nullopt},
      {"GET", false, "bytes=18446744073709551616-", std::nullopt},
      {"GET", false, "bytes=0-18446744073709551615", {{0, 999}}},
      {"GET", false, "bytes=10-20\t", std::nullopt},
      {"GET", false, "bytes=10-20\xc3\xa9", {{0, 999}}},  // a byte above 0x7E: as if absent
      {"GET", false, std::string("bytes=10-20\x01"), {{0, 999}}},
      {"POST", false, "bytes=10-19", {{10, 19}}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.range.value_or("<none>") + (c.large ? " (large)" : ""));
    std::string const& token = c.large ? large_ : small_;
    std::string const& content = c.large ? large_content_ : small_content_;
    // No value means the header is absent, which differs from the empty string: that row expects a
    // 416. The view points into the row's own string, which outlives the call.
    std::optional<std::string_view> range;
    if (c.range) range = *c.range;
    VideoResponse const response = serve_video_source_request(state_, c.method, "/" + token, range);
    if (!c.expected) {
      EXPECT_EQ(response.status, 416);
      EXPECT_EQ(response.headers, (Headers{{"Content-Range", "bytes */" + std::to_string(content.size())}}));
      EXPECT_TRUE(response.body.empty());
      continue;
    }
    auto [start, end] = *c.expected;
    EXPECT_EQ(response.status, 206);
    EXPECT_EQ(response.headers, partial_headers(start, end, content.size()));
    // Compared inside EXPECT_TRUE so that a mismatch does not print up to a mebibyte of binary
    // data.
    EXPECT_TRUE(response.body == content.substr(start, end - start + 1));
  }
}

TEST_F(VideoScheme, HeadPathsAndFailures) {
  // HEAD ignores the range: the status is 200 and the length is that of the whole file.
  VideoResponse head = serve_video_source_request(state_, "HEAD", "/" + large_, "bytes=0-0");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers, (Headers{{"Content-Type", "video/mp4"},
                                   {"Content-Length", "10000000"},
                                   {"Accept-Ranges", "bytes"},
                                   {"Access-Control-Allow-Origin", "*"}}));
  EXPECT_TRUE(head.body.empty());

  // Extra slashes around the token, a missing leading slash and a query are tolerated.
  for (std::string path : {"//" + small_ + "/", small_, "/" + small_ + "?x=1", "/" + small_ + "/?x=1"}) {
    EXPECT_EQ(serve_video_source_request(state_, "GET", path, "bytes=0-0").status, 206) << path;
  }
  // `%2F` is not decoded into the trailing slash accepted above, so the token does not match.
  for (std::string path : {std::string("/"), std::string(""), "/" + small_ + "x", "/" + small_ + "%2F"}) {
    VideoResponse response = serve_video_source_request(state_, "GET", path, std::nullopt);
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_EQ(response.headers, plain_headers());
    EXPECT_TRUE(response.body.empty());
  }

  // A shrunk file is a read failure (500); a deleted one is gone (404); a released token is unknown (404).
  fs::resize_file(dir_.path() / "large.mp4", 5000);
  // With no range the handler still aims for bytes 0-1048575 of the registered 10000000, which the
  // 5000 bytes on disk cannot supply; 0-4999 fits exactly.
  EXPECT_EQ(serve_video_source_request(state_, "GET", "/" + large_, std::nullopt).status, 500);
  EXPECT_EQ(serve_video_source_request(state_, "GET", "/" + large_, "bytes=0-4999").status, 206);
  fs::remove(dir_.path() / "small.mp4");
  VideoResponse gone = serve_video_source_request(state_, "GET", "/" + small_, std::nullopt);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.headers, plain_headers());
  ASSERT_TRUE(release_video_source_entry(large_, state_));
  EXPECT_EQ(serve_video_source_request(state_, "HEAD", "/" + large_, std::nullopt).status, 404);
}

}  // namespace
}  // namespace orv
