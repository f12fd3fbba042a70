/*
 * Pins down how decode_image_data_url accepts or refuses a data URL. The tables and limits show
 * the stages: the header must match a known form exactly, then the payload's length, its base64,
 * and finally whether the first bytes fit the declared type. A text wrong in several ways reports
 * the earliest stage that fails.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "images/image_data_url.h"
#include "support/base64.h"

namespace orv {
namespace {

// These literals hold NUL bytes, so their lengths are given explicitly.
std::string const kPngStart("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16);
std::string const kJpegStart("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10);
std::string const kWebpStart("RIFF\x10\x00\x00\x00WEBPVP8 ", 16);

// One row of the table; `name` is printed when the row fails.
struct DecodeCase {
  std::string name;
  std::string text;
  std::string expected;  // media type, or the failure text
};

TEST(ImageDataUrl, DecodeTable) {
  // Sixteen bytes encode to 24 characters ending in `==`, so dropping the last character below
  // leaves incomplete padding.
  std::string const png64 = base64_encode(kPngStart);
  // `image/jpg` is accepted but reported as `image/jpeg`. An empty payload is a size failure, not
  // a decoding one.
  std::vector<DecodeCase> const cases = {
      {"png", "data:image/png;base64," + png64, "image/png"},
      {"jpeg", "data:image/jpeg;base64," + base64_encode(kJpegStart), "image/jpeg"},
      {"jpg", "data:image/jpg;base64," + base64_encode(kJpegStart), "image/jpeg"},
      {"webp", "data:image/webp;base64," + base64_encode(kWebpStart), "image/webp"},
      {"no comma", "data:image/png;base64", "图片数据无效"},
      {"other case", "data:image/PNG;base64," + png64, "不支持的图片格式"},
      {"space", "data:image/png; base64," + png64, "不支持的图片格式"},
      {"leading space", " data:image/png;base64," + png64, "不支持的图片格式"},
      {"charset", "data:image/png;charset=utf-8;base64," + png64, "不支持的图片格式"},
      {"gif", "data:image/gif;base64,R0lGODlh", "不支持的图片格式"},
      {"missing padding", "data:image/png;base64," + png64.substr(0, png64.size() - 1), "图片数据无法解码"},
      {"line break", "data:image/png;base64," + png64.substr(0, 8) + "\n" + png64.substr(8), "图片数据无法解码"},
      // "AB==" leaves non-zero bits in its last character ("AA==" is the canonical form).
      {"trailing bits", "data:image/png;base64," + png64 + "AB==", "图片数据无法解码"},
      {"empty payload", "data:image/png;base64,", "图片数据大小异常"},
      {"png under jpeg", "data:image/jpeg;base64," + png64, "图片文件内容无效"},
      {"short png", "data:image/png;base64," + base64_encode(kPngStart.substr(0, 7)), "图片文件内容无效"},
      {"riff without webp", "data:image/webp;base64," + base64_encode(std::string("RIFF\0\0\0\0WAVEfmt ", 16)),
       "图片文件内容无效"},
  };
  for (auto const& c : cases) {
    auto decoded = decode_image_data_url(c.text);
    // Success and failure fold into one string, so a row needs a single expected value.
    std::string const got = decoded ? decoded->media_type : decoded.error();
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// The sample contains NUL bytes, so this would also catch a result cut at the first of them.
TEST(ImageDataUrl, BytesAreKeptExactly) {
  auto decoded = decode_image_data_url("data:image/png;base64," + base64_encode(kPngStart));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(decoded->bytes.begin(), decoded->bytes.end()), kPngStart);
}

TEST(ImageDataUrl, PayloadLengthIsCheckedBeforeDecoding) {
  // 41,943,040 characters pass the length check; the "!" then fails decoding. One more character is refused
  // by length although it is not base64 at all, so nothing was decoded.
  std::string at_limit = "data:image/png;base64," + std::string(kImageDataUrlMaxPayloadChars, '!');
  // The limit is what 30 MiB becomes in base64: 31,457,280 / 3 * 4 = 41,943,040.
  EXPECT_EQ(decode_image_data_url(at_limit).error(), "图片数据无法解码");
  at_limit.push_back('!');
  EXPECT_EQ(decode_image_data_url(at_limit).error(), "图片数据大小异常");
}

TEST(ImageDataUrl, DecodedSizeAboveThirtyMebibytesIsRefused) {
  std::string bytes = kPngStart;
  bytes.resize(kImageMaxBytes + 3, 'x');  // a multiple of 3: its base64 needs no padding
  EXPECT_EQ(decode_image_data_url("data:image/png;base64," + base64_encode(bytes)).error(), "图片数据大小异常");
  // Exactly at the limit is still accepted. Shrinking keeps the PNG signature at the front, and
  // the `x` filler after it is not examined as picture data.
  bytes.resize(kImageMaxBytes);
  EXPECT_TRUE(decode_image_data_url("data:image/png;base64," + base64_encode(bytes)));
}

}  // namespace
}  // namespace orv
