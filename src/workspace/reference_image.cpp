/*
 * Turns an image file into a data URL, either of the file's own bytes or of a smaller re-encoding.
 * prepare_image_reference runs the cheap tests first: file size, leading bytes against the
 * extension, then the dimensions from the header. Only a picture that passes them and is still too
 * heavy or too wide reaches optimize_reference_image, which decodes it and tries smaller and
 * smaller targets. Problems of content come back as a successful result with a warning, so a
 * caller has to look at both optional fields.
 */
#include "workspace/reference_image.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "support/base64.h"
#include "support/files.h"
#include "support/os_error.h"
#include "support/text.h"

namespace orv {
namespace {

std::string data_url(std::string_view mime, std::string_view bytes) {
  return fmt::format("data:{};base64,{}", mime, base64_encode(bytes));
}

// One decimal, in units of 1024 × 1024: 2,097,152 bytes gives "2.0".
std::string mebibytes(std::uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / 1024.0 / 1024.0); }

// Fits width × height within side × side keeping the aspect ratio, rounding each side (at least 1).
ReferenceImageSize fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t side) {
  // The tighter side decides: 4000 × 3000 into 2048 gives the ratio 0.512, hence 2048 × 1536.
  double const ratio = std::min(static_cast<double>(side) / width, static_cast<double>(side) / height);
  auto scaled = [&](std::uint32_t length) {
    // A very thin picture would otherwise lose a side: 10000 × 1 into 2048 scales the height to
    // 0.2048, which rounds to 0.
    return static_cast<std::uint32_t>(std::max<double>(std::round(length * ratio), 1.0));
  };
  return {scaled(width), scaled(height)};
}

struct Signature {
  ReferenceImageFormat format;
  std::string_view mime;
};

// The extension must already be lower case, and the content must agree with it: PNG bytes under a
// .jpg name give nullopt.
std::optional<Signature> check_signature(std::string_view extension, std::string_view bytes) {
  if (extension == "png") {
    if (bytes.starts_with("\x89PNG\r\n\x1A\n")) return Signature{ReferenceImageFormat::kPng, "image/png"};
  } else if (extension == "jpg" || extension == "jpeg") {
    if (bytes.starts_with("\xFF\xD8\xFF")) return Signature{ReferenceImageFormat::kJpeg, "image/jpeg"};
  } else if (extension == "webp") {
    // Bytes 4 to 7 hold the RIFF length, which varies, so they are not compared. The size test
    // comes first because substr throws when its start lies past the end.
    if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") {
      return Signature{ReferenceImageFormat::kWebp, "image/webp"};
    }
  }
  return std::nullopt;
}

}  // namespace

Result<OptimizedImage> optimize_reference_image(std::string_view bytes, ReferenceImageFormat format, bool png_source,
                                                std::uint64_t max_output_bytes) {
  auto decoded = decode_reference_image(bytes, format, kReferenceImageMaxPixels);
  if (!decoded) return fail("解码图片失败：" + decoded.error());
  std::uint32_t const longer = std::max(decoded->width, decoded->height);
  // Starting no higher than the picture's own longer side makes the first attempt of a smaller
  // picture a plain re-encoding.
  std::uint32_t target = std::min(longer, png_source ? kReferenceImagePngSideLimit : kReferenceImageSideLimit);
  bool const lossless = png_source || decoded->has_alpha();
  std::optional<OptimizedImage> best;
  for (int attempt = 0; attempt < kReferenceImageMaxAttempts; ++attempt) {
    // Always from the picture as first decoded: a scaled copy of a scaled copy loses more than it must.
    std::optional<DecodedPicture> resized;
    if (longer > target) {
      auto const size = fit_within(decoded->width, decoded->height, target);
      resized = resize_lanczos3(*decoded, size.width, size.height);
    }
    DecodedPicture const& picture = resized ? *resized : *decoded;
    auto encoded = lossless ? encode_webp_lossless(picture) : encode_jpeg(picture, kReferenceImageJpegQuality);
    if (!encoded) return fail("压缩图片失败：" + encoded.error());
    // An earlier best was over the limit, or it would have been returned, so an encoding that fits
    // is always smaller and is not skipped here.
    if (!best || encoded->size() < best->bytes.size()) {
      best = OptimizedImage{std::move(*encoded), lossless ? "image/webp" : "image/jpeg"};
      if (best->bytes.size() <= max_output_bytes) return std::move(*best);
    }
    // Integer steps of four fifths, ending at 1024. From 3072 the targets are 2457, 1965, 1572,
    // 1257 and 1024, which uses all six attempts.
    std::uint32_t const next = target > 1281 ? target * 4 / 5 : 1024;
    // The encoders are deterministic: the same target again gives the same bytes, which cannot be smaller.
    if (next == target) break;
    target = next;
  }
  return fail("图片优化后仍超过 10MB");
}

Result<PreparedImage> prepare_image_reference(std::filesystem::path const& path, std::uint64_t max_output_bytes) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail("读取图片失败：" + last_os_error_text());
  if (static_cast<std::uint64_t>(info.st_size) > kReferenceImageMaxInputBytes) {
    return PreparedImage{std::nullopt, "图片超过 50MB，已保留文件引用但无法安全优化"};
  }
  // Capped as well: a file that grows after the check is not read past the limit.
  auto bytes = read_file_capped(path, kReferenceImageMaxInputBytes);
  if (!bytes) {
    // The error text is what tells a file over the cap, which is a warning, from a real read
    // failure.
    if (bytes.error() == kFileTooLargeText) return PreparedImage{std::nullopt, "图片超过 50MB，已保留文件引用但无法安全优化"};
    return fail("读取图片失败：" + bytes.error());
  }
  std::string extension = path.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  auto const signature = check_signature(ascii_lowercase(extension), *bytes);
  if (!signature) return PreparedImage{std::nullopt, "图片格式或内容无效，已保留文件引用但无法作为视觉附件发送"};

  auto const size = read_reference_image_size(*bytes, signature->format);
  if (!size) return PreparedImage{std::nullopt, fmt::format("解析图片尺寸失败：{}，已保留文件引用", size.error())};
  // Widened before multiplying: 65536 × 65536 would wrap to 0 in 32 bits and pass.
  if (std::uint64_t{size->width} * size->height > kReferenceImageMaxPixels) {
    return PreparedImage{std::nullopt, "图片分辨率过高，已保留文件引用但不会作为视觉附件发送"};
  }
  bool const png = signature->format == ReferenceImageFormat::kPng;
  std::uint32_t const side_limit = png ? kReferenceImagePngSideLimit : kReferenceImageSideLimit;
  // Both conditions count: a 1 MiB JPEG of 3000 × 2000 is still re-encoded, while a PNG of that
  // size and shape goes out unchanged.
  if (bytes->size() <= kReferenceImagePassthroughBytes && std::max(size->width, size->height) <= side_limit) {
    return PreparedImage{data_url(signature->mime, *bytes), std::nullopt};
  }
  auto optimized = optimize_reference_image(*bytes, signature->format, png, max_output_bytes);
  if (!optimized) return PreparedImage{std::nullopt, optimized.error() + "，已保留文件引用"};
  // The type comes from the result, not from the signature, since a PNG source leaves as WebP.
  return PreparedImage{data_url(optimized->mime, optimized->bytes),
                       fmt::format("图片已优化：{}MB → {}MB", mebibytes(bytes->size()), mebibytes(optimized->bytes.size()))};
}

}  // namespace orv
