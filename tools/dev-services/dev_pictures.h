#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv::dev_services {

// RGB pixels of a small picture drawn from a seed text: the same text always gives the same pixels.
struct DevPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;  // rows packed, 3 bytes per pixel
};
DevPicture draw_dev_picture(std::string_view seed, std::uint32_t width = 64, std::uint32_t height = 48);

// A plain PNG of the picture (8-bit RGB, no interlace).
std::string encode_dev_png(DevPicture const& picture);
// A baseline JPEG of the picture (quality 90).
std::string encode_dev_jpeg(DevPicture const& picture);
// Whether a prompt asks for a JPEG ("jpeg" or "jpg", any case).
bool prompt_asks_for_jpeg(std::string_view prompt);

}  // namespace orv::dev_services
