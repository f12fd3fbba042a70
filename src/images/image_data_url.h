#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace orv {

// Limits of one image data URL: the payload's base64 length (checked before anything is decoded) and the
// decoded size.
inline constexpr std::size_t kImageDataUrlMaxPayloadChars = 41'943'040;
inline constexpr std::size_t kImageMaxBytes = 31'457'280;

inline constexpr std::string_view kImageDataInvalidText = "图片数据无效";
inline constexpr std::string_view kImageFormatUnsupportedText = "不支持的图片格式";
inline constexpr std::string_view kImageDataSizeText = "图片数据大小异常";
inline constexpr std::string_view kImageDataUndecodableText = "图片数据无法解码";
inline constexpr std::string_view kImageContentInvalidText = "图片文件内容无效";

enum class ImageKind { Png, Jpeg, Webp };

std::string_view image_media_type(ImageKind kind);
// Whether the bytes begin with the signature of the kind (with its minimum length).
bool has_image_signature(ImageKind kind, std::span<std::uint8_t const> bytes);

struct DecodedImage {
  std::string media_type;
  std::vector<std::uint8_t> bytes;  // exactly as decoded
};

// Accepts only "data:image/png;base64", "data:image/jpg;base64", "data:image/jpeg;base64" and
// "data:image/webp;base64" before the first comma, byte for byte; the input is never trimmed.
Result<DecodedImage> decode_image_data_url(std::string_view text);

}  // namespace orv
