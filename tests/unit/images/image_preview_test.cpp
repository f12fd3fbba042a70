/*
 * Builds minimal PNG, JPEG and WebP headers by hand and checks how the preview turns image bytes
 * or a file into a data URL. The format comes from the content and the picture size from the
 * header, and a refusal comes back as a text that tells the reason. The header builders pass
 * explicit lengths, because a zero byte would otherwise end a literal early.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "images/image_preview.h"
#include "support/base64.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Headers only: the preview reads the picture size from them and never decodes pixels.
std::string png_header(std::uint32_t width, std::uint32_t height) {
  // 13 is the length of the IHDR data: 4 + 4 bytes of size and 5 of format fields. The closing
  // checksum is plain zero, and the preview accepts that.
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(width) + be32(height) + std::string("\x08\x06\0\0\0", 5) + be32(0);
}

std::string jpeg_header(std::uint16_t width, std::uint16_t height) {
  std::string h("\xFF\xD8", 2);
  h += std::string("\xFF\xC0\x00\x11\x08", 5);
  // JPEG stores the height before the width, high byte first: 640 x 480 gives 01 E0 02 80.
  h += {static_cast<char>(height >> 8), static_cast<char>(height), static_cast<char>(width >> 8), static_cast<char>(width)};
  h += std::string("\x03\x01\x11\x00\x02\x11\x00\x03\x11\x00", 10);
  h += std::string("\xFF\xDA\x00\x0C\x03\x01\x00\x02\x00\x03\x00\x00\x3F\x00", 14);
  h += std::string("\xFF\xD9", 2);
  return h;
}

std::string webp_vp8x_header(std::uint32_t width, std::uint32_t height) {
  auto le24 = [](std::uint32_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16)}; };
  // VP8X stores a side minus one in 24 bits, low byte first, so 300 is written as 299.
  std::string chunk = std::string("VP8X", 4) + std::string("\x0A\0\0\0", 4) + std::string(4, '\0') + le24(width - 1) + le24(height - 1);
  // The RIFF size counts the WEBP tag and the chunk: 4 + 18 = 22.
  std::uint32_t const size = static_cast<std::uint32_t>(4 + chunk.size());
  return "RIFF" + std::string{static_cast<char>(size), static_cast<char>(size >> 8), 0, 0} + "WEBP" + chunk;
}

std::string outcome(Result<std::string> const& result) {
  if (!result) return result.error();
  return result->substr(0, result->find(';'));
}

TEST(ImagePreview, FormatsAndPictureSizes) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  } const cases[] = {
      {"png", png_header(8000, 5000), "data:image/png"},
      {"png too many pixels", png_header(8000, 5001), "图片尺寸超过预览限制"},
      {"png zero width", png_header(0, 10), "图片尺寸超过预览限制"},
      {"png without IHDR", std::string("\x89PNG\r\n\x1a\n", 8) + "garbage", "图片已损坏"},
      {"jpeg", jpeg_header(640, 480), "data:image/jpeg"},
      {"truncated jpeg", jpeg_header(640, 480).substr(0, 12), "图片已损坏"},
      {"webp", webp_vp8x_header(300, 200), "data:image/webp"},
      {"gif", "GIF89a\x01\x00\x01\x00", "图片格式暂不支持预览"},
      {"bmp", "BM\x3a\0\0\0", "图片格式暂不支持预览"},
      {"text", "hello, world", "图片格式不可用"},
      {"empty", "", "图片格式不可用"},
  };
  // 8000 x 5000 = 40,000,000 pixels pass and one more row, 40,008,000, fails. The JPEG cut to 12
  // bytes still has its size fields but is reported as damaged.
  for (auto const& c : cases) EXPECT_EQ(outcome(image_preview_data_url(c.bytes)), c.expected) << c.name;
}

TEST(ImagePreview, FilesUpToTenMebibytesByContent) {
  testing::TempDir dir;
  std::string at_limit = png_header(100, 100);
  // Zero padding after the header does no harm, so this file sits exactly at the limit and still
  // previews.
  at_limit.resize(kImagePreviewMaxBytes, '\0');
  auto const path = dir.write("limit.png", at_limit);
  auto loaded = load_image_preview(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, "data:image/png;base64," + base64_encode(at_limit));
  at_limit.push_back('\0');
  EXPECT_EQ(load_image_preview(dir.write("over.png", at_limit)).error(), "图片超过预览大小限制");

  // The name says PNG, the content is JPEG.
  EXPECT_EQ(outcome(load_image_preview(dir.write("photo.png", jpeg_header(10, 10)))), "data:image/jpeg");
  EXPECT_EQ(load_image_preview(dir.path() / "absent.png").error(), "图片预览不可用");
  EXPECT_EQ(load_image_preview(dir.path()).error(), "图片读取失败");
}

}  // namespace
}  // namespace orv
