/*
 * Checks what extract_local_reference_text makes of files placed in a temporary project: decoded
 * text, refusals, size and path limits, and images returned as data URLs. Most tests write a file
 * through the fixture, extract it by its relative path and compare text, kind and warnings.
 * Pictures are generated by a fixed formula and encoded on the spot, and parse_data_url and
 * size_of take the returned URL apart again. The closing tests call prepare_image_reference, the
 * decoders and the resampler directly, for limits and pixel values that are hard to reach through
 * a project file.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <png.h>
#include <webp/decode.h>
#include <zlib.h>
#include <fmt/format.h>

#include <filesystem>
#include <map>

#include "support/base64.h"
#include "support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"
#include "workspace/extracted_reference.h"
#include "workspace/reference_image.h"
#include "workspace/reference_image_codecs.h"
#include "workspace/reference_text.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// Also expected as the last warning for an image that could not be attached, since such a result
// has neither text nor picture.
constexpr std::string_view kEmptyText = "未提取到可读文本，可能是扫描件、图片型文档或空文件";

// Writes code units without a byte-order mark; the cases add the mark themselves, so they can also
// combine it with the wrong bytes.
std::string utf16(std::u16string_view text, bool little_endian) {
  std::string out;
  for (char16_t c : text) {
    char const low = static_cast<char>(c & 0xFF), high = static_cast<char>(c >> 8);
    out += little_endian ? std::string{low, high} : std::string{high, low};
  }
  return out;
}

std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  out.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

class LocalReference : public ::testing::Test {
 protected:
  // One level below the temporary root, which leaves room for files that exist beside the project
  // but are outside it.
  fs::path project() const { return temp_.path() / "project"; }
  void put(std::string const& relative, std::string_view content) { temp_.write(fs::path("project") / relative, content); }
  void sparse(std::string const& relative, std::uint64_t size, std::string_view head = {}) {
    put(relative, head);
    // Growing the file fills it with zeros that most file systems do not store, so the cases of
    // 100 MB and 700 MB take almost no disk space or time. A size smaller than the head would cut
    // the head off.
    fs::resize_file(project() / relative, size);
  }
  Result<ExtractedReference> extract(std::string const& path) { return extract_local_reference_text(project().string(), path); }

  testing::TempDir temp_;
};

TEST_F(LocalReference, TextFiles) {
  auto gbk = read_file_text(testing::fixtures_dir() / "local-reference" / "gbk.txt");
  auto gbk_expected = read_file_text(testing::fixtures_dir() / "local-reference" / "gbk.expected.txt");
  // Both values are dereferenced in the table below, so a missing fixture has to stop the test
  // here.
  ASSERT_TRUE(gbk && gbk_expected);
  std::string const gbk_warning = "文件不是 UTF-8，已按 GBK 兼容模式读取";
  struct Case {
    char const* name;
    std::string content;
    std::string kind;
    std::string text;
    std::vector<std::string> warnings;
  };
  // Blank text is returned unchanged and only the warning marks it as empty. An odd byte at the
  // end is dropped when the first mark is UTF-16 ("le.txt") but becomes U+FFFD on the GBK route
  // ("marks.yaml"), and a lone surrogate becomes U+FFFD too. Mixed-case names show that the
  // extension is matched without regard to case.
  Case const cases[] = {
      {"empty.txt", "", "text", "", {std::string(kEmptyText)}},
      {"blank.log", " \n\t\u3000", "text", " \n\t\u3000", {std::string(kEmptyText)}},
      {"gbk.txt", *gbk, "text", *gbk_expected, {gbk_warning}},
      {"le.txt", "\xFF\xFE" + utf16(u"Hi 中文\U0001F600", true) + "!", "text", "Hi 中文\U0001F600", {}},
      {"be.json", "\xFE\xFF" + utf16(u"{\"a\":1}", false) + std::string("\xD8\x00", 2), "text", "{\"a\":1}\uFFFD", {}},
      {"bom.md", "\xEF\xBB\xBF# 标题", "text", "# 标题", {}},
      {"README.MD", "plain", "text", "plain", {}},
      // A byte-order mark after the UTF-8 one is sniffed by the GBK decode, which then reads UTF-16.
      {"marks.yaml", "\xEF\xBB\xBF\xFF\xFE" + utf16(u"ok", true) + "\xFF", "text", "ok\uFFFD", {gbk_warning}},
      {"deck.PPT", "binary", "legacy-office", "", {"旧版 ppt 文件已导入；请另存为 DOCX、PPTX 或 XLSX 后再提取内容"}},
      {"sheet.Xls", "", "legacy-office", "", {"旧版 xls 文件已导入；请另存为 DOCX、PPTX 或 XLSX 后再提取内容"}},
  };
  for (auto const& c : cases) {
    put(c.name, c.content);
    auto result = extract(c.name);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
    EXPECT_EQ(result->path, c.name);
    EXPECT_EQ(result->kind, c.kind) << c.name;
    EXPECT_EQ(result->text, c.text) << c.name;
    EXPECT_EQ(result->warnings, c.warnings) << c.name;
    EXPECT_FALSE(result->truncated);
    EXPECT_FALSE(result->image_data_url.has_value());
  }
}

TEST_F(LocalReference, RefusedKinds) {
  struct Case {
    char const* name;
    char const* error;
  };
  // The message quotes the extension in lower case, beyond ASCII as well (Ä becomes ä). A name
  // with no extension, or with one that is not valid UTF-8, leaves the quoted part empty, hence
  // the two adjacent spaces.
  Case const cases[] = {
      {"paper.pdf", "Office、PDF 与表格必须使用内置结构探测器按需读取"},
      {"table.CSV", "Office、PDF 与表格必须使用内置结构探测器按需读取"},
      {"x.xyz", "暂不支持解析 xyz 文件"},
      {"x.ÄBC", "暂不支持解析 äbc 文件"},
      {"Makefile", "暂不支持解析  文件"},
      {"bad.t\xFFt", "暂不支持解析  文件"},
  };
  for (auto const& c : cases) {
    put(c.name, "content");
    auto result = extract(c.name);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST_F(LocalReference, TextCapCountsCharacters) {
  // The character takes 3 bytes in UTF-8, so a cap that counted bytes would cut this text at a
  // third of its length. Text of exactly the cap is left whole.
  put("exact.txt", repeat("中", kReferenceTextMaxChars));
  auto exact = extract("exact.txt");
  ASSERT_TRUE(exact.has_value());
  EXPECT_FALSE(exact->truncated);
  EXPECT_TRUE(exact->warnings.empty());
  EXPECT_EQ(exact->text.size(), kReferenceTextMaxChars * 3);

  put("over.txt", repeat("中", kReferenceTextMaxChars) + "x");
  auto over = extract("over.txt");
  ASSERT_TRUE(over.has_value());
  EXPECT_TRUE(over->truncated);
  // The marker is added after the kept characters, so a truncated text is longer than the cap by
  // the length of the marker.
  EXPECT_EQ(over->text, repeat("中", kReferenceTextMaxChars) + "\n…[truncated]");
  EXPECT_EQ(over->warnings, std::vector<std::string>{"提取文本超过 1000000 字符，已截断"});
}

TEST_F(LocalReference, PathChecks) {
  put("inside.txt", "in");
  temp_.write("outside.txt", "out");
  fs::create_directories(project() / "folder");
  fs::create_symlink(project() / "inside.txt", project() / "link.txt");
  // The path up/outside.txt looks as if it stays in the project, so only resolving the link
  // reveals that it leaves.
  fs::create_directory_symlink(temp_.path(), project() / "up");
  ASSERT_EQ(::mkfifo((project() / "pipe.txt").c_str(), 0600), 0);
  // One byte over 100 MiB (104,857,600), and below one byte over 700 MiB (734,003,200). The same
  // size is refused for big.txt and accepted for big.ppt.
  sparse("big.txt", 104'857'601);
  sparse("big.ppt", 104'857'601);
  sparse("huge.ppt", 734'003'201);
  struct Case {
    std::string path;
    std::string error;
  };
  Case const cases[] = {
      {"../outside.txt", "只能解析当前项目中的参考文件"},
      {(temp_.path() / "outside.txt").string(), "只能解析当前项目中的参考文件"},
      {"up/outside.txt", "只能解析当前项目中的参考文件"},  // a linked folder on the way out
      {"link.txt", "参考文件不能是符号链接"},               // even though it points inside
      {"folder", "只能引用文件，不支持目录或符号链接"},
      {"pipe.txt", "只能引用文件，不支持目录或符号链接"},  // reading it would wait for a writer
      {"big.txt", "参考文件超过 100MB"},
      {"huge.ppt", "参考文件超过 700MB"},
      {"missing.txt", "参考文件不可用：No such file or directory (os error 2)"},
  };
  for (auto const& c : cases) {
    auto result = extract(c.path);
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error(), c.error) << c.path;
  }
  EXPECT_TRUE(extract("big.ppt").has_value());  // presentations have the larger limit
  auto absolute = extract((project() / "inside.txt").string());
  ASSERT_TRUE(absolute.has_value());
  EXPECT_EQ(absolute->text, "in");

  // A missing project carries the system's error text, while a project path that is an ordinary
  // file has no system error to report and gives the bare message.
  auto no_project = extract_local_reference_text((temp_.path() / "nowhere").string(), "inside.txt");
  EXPECT_EQ(no_project.error(), "项目目录不可用：No such file or directory (os error 2)");
  auto file_project = extract_local_reference_text((temp_.path() / "outside.txt").string(), "inside.txt");
  EXPECT_EQ(file_project.error(), "项目目录不可用");
}

// ---- images ----

// A picture whose pixels follow from their position and a fixed noise source.
DecodedPicture picture(std::uint32_t width, std::uint32_t height, std::uint32_t channels, int noise) {
  DecodedPicture image{width, height, channels, {}};
  image.pixels.resize(std::size_t{width} * height * channels);
  // A fixed nonzero seed makes the noise the same on each run, so encoded sizes stay comparable.
  // Zero would not work, because the shifts and XORs below would keep it at zero.
  std::uint32_t state = 2463534242u;
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // A ramp from left to right that is shared by the channels of a pixel, alpha included: a width
    // of 4 gives 0, 63, 127 and 191.
    int const base = static_cast<int>((i / channels) % width * 255 / width);
    // The remainder gives an offset from -noise to +noise, so 60 means -60 to 60. The sum can
    // leave the byte range and is clamped below.
    int const value = base + (noise ? static_cast<int>(state % (2 * noise + 1)) - noise : 0);
    image.pixels[i] = static_cast<std::uint8_t>(std::clamp(value, 0, 255));
  }
  return image;
}

std::string png_bytes(DecodedPicture const& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = image.has_alpha() ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With no buffer the call only reports the space needed. The second call writes and sets size to
  // the bytes used, to which the string is then cut.
  EXPECT_TRUE(png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// Throws if the encoder fails, so a broken sample ends the test instead of posing as input.
std::string jpeg_bytes(DecodedPicture const& image, int quality = 92) { return encode_jpeg(image, quality).value(); }

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The PNG signature, an IHDR of the given size and the start of an IDAT chunk: a header and no picture.
std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  std::string const ihdr = "IHDR" + be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  // A PNG checksum covers the chunk type and its data but not the length, so it runs over 17 bytes
  // although the length field says 13. It has to be right, or the header itself would be rejected
  // before the size is looked at.
  auto const crc = static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<Bytef const*>(ihdr.data()), ihdr.size()));
  // The IDAT chunk announces 4096 bytes and only two follow, so the size can be read but decoding
  // has to fail.
  return std::string("\x89PNG\r\n\x1A\n", 8) + be32(13) + ihdr + be32(crc) + be32(4096) + "IDAT" + "\x78\x9C";
}

struct DataUrl {
  std::string mime;
  std::string bytes;
};

DataUrl parse_data_url(std::string const& url) {
  auto const comma = url.find(";base64,");
  EXPECT_TRUE(url.starts_with("data:") && comma != std::string::npos) << url.substr(0, 40);
  // ";base64," is 8 characters long, and the MIME type starts at 5, after "data:".
  auto bytes = base64_decode_strict(url.substr(comma + 8));
  EXPECT_TRUE(bytes.has_value());
  return {url.substr(5, comma - 5), bytes ? std::string(bytes->begin(), bytes->end()) : ""};
}

ReferenceImageSize size_of(DataUrl const& url) {
  auto const format = url.mime == "image/webp"  ? ReferenceImageFormat::kWebp
                      : url.mime == "image/png" ? ReferenceImageFormat::kPng
                                                : ReferenceImageFormat::kJpeg;
  // An unreadable header gives a default size, so the mismatch appears in the caller's comparison,
  // next to the case name.
  return read_reference_image_size(url.bytes, format).value_or(ReferenceImageSize{});
}

TEST_F(LocalReference, ImagesSentAsTheyAre) {
  std::string const png = png_bytes(picture(3072, 16, 3, 0));  // exactly the PNG side limit
  std::string const webp = encode_webp_lossless(picture(300, 200, 4, 0)).value();
  // 2048 is the side limit for JPEG, against 3072 for PNG, so this picture also sits exactly on
  // its limit.
  std::string const jpeg = jpeg_bytes(picture(2048, 8, 3, 0));
  for (auto const& [name, bytes, mime] : {std::tuple{"wide.png", png, "image/png"}, std::tuple{"alpha.webp", webp, "image/webp"},
                                         std::tuple{"photo.JPG", jpeg, "image/jpeg"}}) {
    put(name, bytes);
    auto result = extract(name);
    ASSERT_TRUE(result.has_value()) << name << ": " << result.error();
    EXPECT_EQ(result->kind, "image");
    EXPECT_EQ(result->text, "");
    EXPECT_TRUE(result->warnings.empty()) << name << ": " << result->warnings.front();
    ASSERT_TRUE(result->image_data_url.has_value());
    // Comparing with the encoded input proves that the bytes were passed through and not
    // compressed again.
    EXPECT_EQ(*result->image_data_url, "data:" + std::string(mime) + ";base64," + base64_encode(bytes)) << name;
  }
}

TEST_F(LocalReference, LargeImagesAreOptimised) {
  struct Case {
    char const* name;
    std::string bytes;
    char const* mime;
    ReferenceImageSize size;
  };
  // 4000 × 3000 is scaled by 2048 / 4000 = 0.512, which gives 2048 × 1536. For 10 × 2049 the width
  // becomes 9.995 and rounds back to 10. Strong noise keeps the first two files large, since noise
  // hardly compresses.
  Case const cases[] = {
      // Over 2 MiB within the side limit: a PNG becomes lossless WebP at its full size first.
      {"noise.png", png_bytes(picture(1200, 1000, 3, 127)), "image/webp", {1200, 1000}},
      // A noisy photo over 2 MiB and 2048 pixels: fitted into 2048 × 2048 and JPEG.
      {"noise.jpeg", jpeg_bytes(picture(4000, 3000, 3, 60)), "image/jpeg", {2048, 1536}},
      // Small but one pixel past the side limit.
      {"tall.jpg", jpeg_bytes(picture(10, 2049, 3, 0)), "image/jpeg", {10, 2048}},
  };
  for (auto const& c : cases) {
    put(c.name, c.bytes);
    auto result = extract(c.name);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
    ASSERT_TRUE(result->image_data_url.has_value()) << c.name << ": " << result->warnings.front();
    DataUrl const url = parse_data_url(*result->image_data_url);
    EXPECT_EQ(url.mime, c.mime) << c.name;
    EXPECT_EQ(size_of(url).width, c.size.width) << c.name;
    EXPECT_EQ(size_of(url).height, c.size.height) << c.name;
    auto mib = [](std::size_t bytes) { return fmt::format("{:.1f}", bytes / 1048576.0); };
    // The second figure is the size of the decoded picture bytes, not of the longer Base64 text.
    EXPECT_EQ(result->warnings,
              std::vector<std::string>{fmt::format("图片已优化：{}MB → {}MB", mib(c.bytes.size()), mib(url.bytes.size()))})
        << c.name;
  }
  // Guards the samples themselves: if an encoder made them smaller, they could be passed through
  // and the cases would no longer test optimisation. The third case is small on purpose and
  // depends on its side length alone.
  EXPECT_GT(cases[0].bytes.size(), kReferenceImagePassthroughBytes);
  EXPECT_GT(cases[1].bytes.size(), kReferenceImagePassthroughBytes);
}

TEST_F(LocalReference, ImageProblemsKeepTheFileReference) {
  std::string const small_png = png_bytes(picture(2, 2, 3, 0));
  // 4000 pixels exceed the PNG side limit, so the file has to be decoded; cut in half, it fails
  // there although its header is intact.
  std::string const wide_png = png_bytes(picture(4000, 20, 3, 0));
  struct Case {
    char const* name;
    std::string bytes;
    std::string warning;
  };
  // The content must match the extension, so a JPEG named .png is invalid. 8000 × 5001 is
  // 40,008,000 pixels, one row over the ceiling. An empty warning means that the text contains a
  // decoder's own message and is checked by its start and end after the loop.
  Case const cases[] = {
      {"photo.png", jpeg_bytes(picture(4, 4, 3, 0)), "图片格式或内容无效，已保留文件引用但无法作为视觉附件发送"},
      {"short.jpg", "\xFF\xD8", "图片格式或内容无效，已保留文件引用但无法作为视觉附件发送"},
      {"riff.webp", std::string("RIFF\0\0\0\0WEBX", 12), "图片格式或内容无效，已保留文件引用但无法作为视觉附件发送"},
      {"huge.png", png_header_only(8000, 5001), "图片分辨率过高，已保留文件引用但不会作为视觉附件发送"},
      {"broken-header.jpg", "\xFF\xD8\xFF\xE0garbage", ""},
      // 40,000,000 pixels pass the resolution check; past the side limit the picture must be decoded, and
      // the header holds none.
      {"header.png", png_header_only(8000, 5000), ""},
      {"truncated.png", wide_png.substr(0, wide_png.size() / 2), ""},
  };
  std::map<std::string, std::string> first_warning;
  for (auto const& c : cases) {
    put(c.name, c.bytes);
    auto result = extract(c.name);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
    EXPECT_EQ(result->kind, "image");
    EXPECT_FALSE(result->image_data_url.has_value()) << c.name;
    // The count has to hold before the two entries are indexed: the image problem comes first, the
    // notice about missing text second.
    ASSERT_EQ(result->warnings.size(), 2u) << c.name;
    if (!c.warning.empty()) EXPECT_EQ(result->warnings[0], c.warning) << c.name;
    EXPECT_EQ(result->warnings[1], kEmptyText) << c.name;
    first_warning[c.name] = result->warnings[0];
  }
  auto warning_of = [&](char const* name) { return first_warning[name]; };
  EXPECT_TRUE(warning_of("broken-header.jpg").starts_with("解析图片尺寸失败：")) << warning_of("broken-header.jpg");
  EXPECT_TRUE(warning_of("broken-header.jpg").ends_with("，已保留文件引用"));
  for (char const* name : {"header.png", "truncated.png"}) {
    EXPECT_TRUE(warning_of(name).starts_with("解码图片失败：")) << warning_of(name);
    EXPECT_TRUE(warning_of(name).ends_with("，已保留文件引用")) << warning_of(name);
  }

  // The input limit, on sparse files: at the limit the file is read (a small PNG padded with zeros), one byte
  // more and it is not.
  sparse("at-limit.png", kReferenceImageMaxInputBytes, small_png);
  auto at_limit = extract("at-limit.png");
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_TRUE(at_limit->image_data_url.has_value());
  // The comparison stops at the arrow because the size after it depends on the encoder.
  EXPECT_EQ(at_limit->warnings.front().substr(0, at_limit->warnings.front().find("→")), "图片已优化：50.0MB ");
  sparse("past-limit.png", kReferenceImageMaxInputBytes + 1, small_png);
  auto past_limit = extract("past-limit.png");
  ASSERT_TRUE(past_limit.has_value());
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(past_limit->warnings,
            (std::vector<std::string>{"图片超过 50MB，已保留文件引用但无法安全优化", std::string(kEmptyText)}));
}

TEST_F(LocalReference, OptimisationGivesUpWhenNothingFits) {
  // The width of 3000 is over the side limit, so the file cannot be passed through and the output
  // limit comes into play. No JPEG of this picture fits into 100 bytes, so each attempt is too
  // large.
  put("photo.jpg", jpeg_bytes(picture(3000, 200, 3, 30)));
  auto prepared = prepare_image_reference(project() / "photo.jpg", /*max_output_bytes=*/100);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_FALSE(prepared->data_url.has_value());
  EXPECT_EQ(prepared->warning, "图片优化后仍超过 10MB，已保留文件引用");

  // A file that cannot be read is an error, unlike a picture that is merely unsuitable, which
  // gives a value with a warning.
  auto unreadable = prepare_image_reference(project() / "none.png");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(), "读取图片失败：No such file or directory (os error 2)");
}

TEST(LocalReferenceImageCodecs, DecodersRefuseHeadersPastThePixelCeiling) {
  // A JPEG whose frame header claims 60000 × 60000 pixels: refused before its pixels are allocated.
  std::string jpeg = jpeg_bytes(picture(8, 8, 3, 0));
  auto const sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // After the marker come 2 bytes of length and 1 of precision, so height and width start at
  // offset 5. 0xEA60 is 60000, written high byte first.
  jpeg.replace(sof + 5, 4, std::string("\xEA\x60\xEA\x60", 4));
  for (auto const& [bytes, format] : {std::pair{jpeg, ReferenceImageFormat::kJpeg},
                                      std::pair{png_header_only(8000, 5001), ReferenceImageFormat::kPng}}) {
    auto decoded = decode_reference_image(bytes, format, kReferenceImageMaxPixels);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), "image is larger than 40000000 pixels");
  }
}

TEST(LocalReferenceImageCodecs, LanczosKeepsColoursAndTransparentEdges) {
  // Left half opaque white, right half transparent black: premultiplied resampling keeps the edge white.
  DecodedPicture half{64, 8, 4, {}};
  for (std::uint32_t y = 0; y < 8; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      std::uint8_t const v = x < 32 ? 255 : 0;
      half.pixels.insert(half.pixels.end(), {v, v, v, v});
    }
  }
  // Shrinking 64 columns to 10 makes each output pixel span 6.4 input pixels. The filter reaches
  // across the boundary at column 32, so the middle pixels mix both halves.
  DecodedPicture const small = resize_lanczos3(half, 10, 3);
  ASSERT_EQ(small.pixels.size(), 10u * 3 * 4);
  for (std::size_t i = 0; i < small.pixels.size(); i += 4) {
    // A fully transparent pixel has no visible colour to check. In the others, black from the
    // transparent half would darken the edge if colours were not weighted by alpha; 250 instead of
    // 255 leaves room for rounding.
    if (small.pixels[i + 3] == 0) continue;
    for (int c = 0; c < 3; ++c) EXPECT_GE(small.pixels[i + c], 250) << "pixel " << i / 4;
  }
  EXPECT_EQ(small.pixels[3], 255);        // the far left stays opaque
  EXPECT_EQ(small.pixels.back(), 0);      // the far right stays transparent

  DecodedPicture flat{50, 40, 3, std::vector<std::uint8_t>(50 * 40 * 3, 77)};
  // Smaller, equal and larger targets. A flat picture stays exactly 77 only if the filter weights
  // add up to one for each output pixel, including those at the borders where part of the filter
  // falls outside.
  for (auto [w, h] : {std::pair{7u, 5u}, std::pair{50u, 40u}, std::pair{120u, 90u}}) {
    DecodedPicture const resized = resize_lanczos3(flat, w, h);
    ASSERT_EQ(resized.pixels.size(), std::size_t{w} * h * 3);
    for (std::uint8_t v : resized.pixels) ASSERT_EQ(v, 77) << w << "x" << h;
  }
}

}  // namespace
}  // namespace orv
