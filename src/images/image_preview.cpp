/*
 * Turns an image file into a data URL for previewing, with its bytes unchanged. The file is read
 * up to one byte past the size limit, its format is told from its leading bytes, and that format's
 * header reader supplies the dimensions. Size, format and pixel count are checked before the
 * base64 text is built. The picture itself is not decoded, so only header damage is noticed here.
 */
#include "images/image_preview.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <webp/decode.h>

#include "support/base64.h"
#include "support/files.h"

namespace orv {
namespace {

// Other and Unknown are both refused, but with different messages: a known format without preview,
// or no known format.
enum class SniffedFormat { Unknown, Png, Jpeg, Webp, Other };

// The caller must make sure that four bytes exist from `at`. The cast through unsigned char stops
// bytes of 0x80 and above from being sign-extended; 00 00 01 00 gives 256.
std::uint32_t big_endian32(std::string_view bytes, std::size_t at) {
  auto const b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// The sv literals carry their length, so signatures with NUL bytes are compared whole instead of
// ending at the first NUL.
SniffedFormat sniff(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (bytes.starts_with("\x89PNG\r\n\x1a\n"sv)) return SniffedFormat::Png;
  if (bytes.starts_with("\xFF\xD8\xFF"sv)) return SniffedFormat::Jpeg;
  // Bytes 4 to 7 hold the RIFF length and are skipped.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return SniffedFormat::Webp;
  // Recognised, but not shown: GIF, BMP, TIFF (both byte orders) and ICO.
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a") || bytes.starts_with("BM") ||
      bytes.starts_with("II*\0"sv) || bytes.starts_with("MM\0*"sv) || bytes.starts_with("\0\0\1\0"sv)) {
    return SniffedFormat::Other;
  }
  return SniffedFormat::Unknown;
}

// `manager` must stay the first member: libjpeg hands back a pointer to it, which jpeg_error_exit
// casts to the whole struct.
struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// libjpeg's default handler ends the process, and a handler must not return, so this one jumps
// back to the setjmp in jpeg_dimensions.
[[noreturn]] void jpeg_error_exit(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}

void jpeg_silence(j_common_ptr, int) {}

}  // namespace

std::optional<ImageDimensions> png_dimensions(std::string_view bytes) {
  // Signature, then the IHDR chunk: length 13, type, width, height.
  if (bytes.size() < 24 || big_endian32(bytes, 8) != 13 || bytes.substr(12, 4) != "IHDR") return std::nullopt;
  std::uint32_t const width = big_endian32(bytes, 16);
  std::uint32_t const height = big_endian32(bytes, 20);
  // PNG allows dimensions only up to 2^31 - 1.
  if (width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) return std::nullopt;
  return ImageDimensions{width, height};
}

std::optional<ImageDimensions> jpeg_dimensions(std::string_view bytes) {
  // libjpeg reports errors by longjmp; nothing with a destructor lives between setjmp and the calls below.
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  // jpeg_std_error fills in the default handlers, so the two replacements must come after it.
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_error_exit;
  errors.manager.emit_message = jpeg_silence;
  // Set before the decompressor is created, since creation can already report an error. The zeroed
  // `info` lets the destroy call cope with one that was never fully set up.
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  // TRUE demands an image: a stream holding only tables is an error and ends in the branch above.
  jpeg_read_header(&info, TRUE);
  ImageDimensions const dimensions{info.image_width, info.image_height};
  jpeg_destroy_decompress(&info);
  return dimensions;
}

std::optional<ImageDimensions> webp_dimensions(std::string_view bytes) {
  int width = 0;
  int height = 0;
  if (!WebPGetInfo(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size(), &width, &height)) return std::nullopt;
  return ImageDimensions{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

Result<std::string> image_preview_data_url(std::string_view bytes) {
  // A file over the limit arrives from load_image_preview as 10,485,761 bytes and stops here.
  if (bytes.size() > kImagePreviewMaxBytes) return fail(std::string(kImagePreviewTooLargeText));
  std::optional<ImageDimensions> dimensions;
  std::string_view media_type;
  switch (sniff(bytes)) {
    case SniffedFormat::Unknown: return fail(std::string(kImageFormatUnknownText));
    case SniffedFormat::Other: return fail(std::string(kImageFormatNotPreviewableText));
    case SniffedFormat::Png:
      media_type = "image/png";
      dimensions = png_dimensions(bytes);
      break;
    case SniffedFormat::Jpeg:
      media_type = "image/jpeg";
      dimensions = jpeg_dimensions(bytes);
      break;
    case SniffedFormat::Webp:
      media_type = "image/webp";
      dimensions = webp_dimensions(bytes);
      break;
  }
  if (!dimensions) return fail(std::string(kImagePreviewBrokenText));
  // Widened before multiplying: 65,536 × 65,536 would wrap to 0 in 32 bits and pass the limit.
  // 8,000 × 5,000 is exactly 40,000,000 and is accepted.
  std::uint64_t const pixels = std::uint64_t{dimensions->width} * dimensions->height;
  if (dimensions->width == 0 || dimensions->height == 0 || pixels > kImagePreviewMaxPixels) {
    return fail(std::string(kImagePreviewPixelsText));
  }
  return "data:" + std::string(media_type) + ";base64," + base64_encode(bytes);
}

Result<std::string> load_image_preview(std::filesystem::path const& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(std::string(kImagePreviewOpenText));
  // One byte past the limit tells a file over it apart.
  std::string content(kImagePreviewMaxBytes + 1, '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    // A read may return less than asked for, so the loop goes on until end of file or a full
    // buffer; a read interrupted by a signal is repeated.
    ssize_t const n = ::read(fd.get(), content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string(kImagePreviewFileReadText));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Cuts off the unused zero bytes, which would otherwise be encoded as part of the image.
  content.resize(got);
  return image_preview_data_url(content);
}

}  // namespace orv
