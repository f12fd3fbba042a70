// Shared by the capture, look and element wait tests: reading back the PNG a capture made, and finding outline
// nodes.
#pragma once

#include "protocol.h"

#include <png.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pf::testing_support {

struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

inline std::vector<std::uint8_t> decode_base64(std::string const& text) {
  auto const value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char const c : text) {
    int const v = value(c);
    if (v < 0) {
      continue;  // padding
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// The PNG in base64 as RGBA8, or none when libpng cannot read it.
inline std::optional<DecodedPng> decode_png_base64(std::string const& text) {
  std::vector<std::uint8_t> const file = decode_base64(text);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, file.data(), file.size()) == 0) {
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGBA;
  DecodedPng decoded{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  return decoded;
}

// The first node of the outline, depth first, whose `title` is `title`.
inline Json const* find_outline_node(Json const& node, std::string const& title) {
  if (node.is_object() && node.value("title", std::string()) == title) {
    return &node;
  }
  if (node.is_object() && node.contains("children")) {
    for (Json const& child : node["children"]) {
      if (Json const* hit = find_outline_node(child, title)) {
        return hit;
      }
    }
  }
  return nullptr;
}

}  // namespace pf::testing_support
