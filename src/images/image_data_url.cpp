/*
 * Turns an image data URL into a media type and raw bytes, or into an error text for the first
 * check that fails. The checks run from cheap to costly: header, payload length, decoding, decoded
 * size, and finally the signature of the format that the header claims. The signature test also
 * works on its own, on just the first bytes of a file.
 */
#include "images/image_data_url.h"

#include <algorithm>
#include <array>
#include <optional>

#include "images/image_files.h"
#include "support/base64.h"

namespace orv {
namespace {

struct HeaderKind {
  std::string_view header;
  ImageKind kind;
};

// "jpg" is accepted as a second spelling, but the result carries "image/jpeg" for both.
constexpr std::array kHeaders{
    HeaderKind{"data:image/png;base64", ImageKind::Png},
    HeaderKind{"data:image/jpg;base64", ImageKind::Jpeg},
    HeaderKind{"data:image/jpeg;base64", ImageKind::Jpeg},
    HeaderKind{"data:image/webp;base64", ImageKind::Webp},
};


bool starts_with(std::span<std::uint8_t const> bytes, std::size_t offset, std::string_view expected) {
  if (bytes.size() < offset + expected.size()) return false;
  return std::equal(expected.begin(), expected.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

}  // namespace

std::string_view image_media_type(ImageKind kind) {
  switch (kind) {
    case ImageKind::Png: return "image/png";
    case ImageKind::Jpeg: return "image/jpeg";
    case ImageKind::Webp: return "image/webp";
  }
  return "image/png";
}

bool has_image_signature(ImageKind kind, std::span<std::uint8_t const> bytes) {
  switch (kind) {
    case ImageKind::Png:
      return bytes.size() >= kPngSignature.size() && std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin());
    case ImageKind::Jpeg:
      return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
    case ImageKind::Webp:
      // Bytes 4 to 7 hold the RIFF length, which differs from file to file and is not compared; at
      // least 12 bytes are needed.
      return starts_with(bytes, 0, "RIFF") && starts_with(bytes, 8, "WEBP");
  }
  return false;
}

Result<DecodedImage> decode_image_data_url(std::string_view text) {
  auto const comma = text.find(',');
  if (comma == std::string_view::npos) return fail(std::string(kImageDataInvalidText));
  auto const header = text.substr(0, comma);
  auto const payload = text.substr(comma + 1);

  std::optional<ImageKind> kind;
  for (auto const& entry : kHeaders) {
    if (entry.header == header) kind = entry.kind;
  }
  if (!kind) return fail(std::string(kImageFormatUnsupportedText));

  // ceil(n / 4) <= 10 MiB, i.e. n <= 40 MiB: refused before the decoder allocates anything.
  if (payload.size() > kImageDataUrlMaxPayloadChars) return fail(std::string(kImageDataSizeText));
  auto bytes = base64_decode_strict(payload);
  if (!bytes) return fail(std::string(kImageDataUndecodableText));
  // Four characters give at most three bytes, so 41,943,040 characters decode to no more than
  // 31,457,280 bytes, exactly this limit. The two constants have to change together.
  if (bytes->empty() || bytes->size() > kImageMaxBytes) return fail(std::string(kImageDataSizeText));
  // The header is only a claim: JPEG bytes sent under a PNG header are refused here.
  if (!has_image_signature(*kind, *bytes)) return fail(std::string(kImageContentInvalidText));
  return DecodedImage{std::string(image_media_type(*kind)), std::move(*bytes)};
}

}  // namespace orv
