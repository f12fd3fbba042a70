/*
 * Draws small RGB test pictures from a seed text and turns them into PNG or JPEG bytes in memory.
 * The drawing function fills a DevPicture, and either encoder can then read it without changing
 * it. The PNG container is assembled by hand around zlib's output, while libjpeg does the whole
 * JPEG. No state is kept between calls.
 */
#include "tools/dev-services/dev_pictures.h"

#include <array>
#include <cstdio>

#include <jpeglib.h>
#include <zlib.h>

#include "support/text.h"

namespace orv::dev_services {
namespace {

// Highest byte first, as PNG requires: 64 becomes 00 00 00 40.
void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// The length counts the data alone, but the checksum covers type and data, which is why the two
// are joined first. An empty chunk such as IEND takes 12 bytes.
void put_chunk(std::string& out, std::string_view type, std::string const& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<Bytef const*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

DevPicture draw_dev_picture(std::string_view seed, std::uint32_t width, std::uint32_t height) {
  // FNV-1a of the seed picks the colours; the picture is a gradient with a band, so pixels differ.
  std::uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : seed) hash = (hash ^ c) * 1099511628211ULL;
  // Widened before multiplying so that large sizes do not wrap at 32 bits; the default 64 by 48
  // needs 9216 bytes.
  DevPicture picture{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::size_t const at = (static_cast<std::size_t>(y) * width + x) * 3;
      // Diagonal stripes 8 pixels wide, shifted by 0 to 15 pixels depending on the seed.
      bool const band = ((x + y + (hash & 0xF)) / 8) % 2 == 0;
      // The cast keeps the low byte, so red and green wrap around past 255 instead of stopping
      // there.
      picture.rgb[at] = static_cast<std::uint8_t>((hash >> 8) + x * 3);
      picture.rgb[at + 1] = static_cast<std::uint8_t>((hash >> 16) + y * 4);
      picture.rgb[at + 2] = static_cast<std::uint8_t>(band ? (hash >> 24) : (hash >> 32));
    }
  }
  return picture;
}

std::string encode_dev_png(DevPicture const& picture) {
  std::string raw;
  std::size_t const row = static_cast<std::size_t>(picture.width) * 3;
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    // PNG wants a filter byte before each row, so a 64 by 48 picture gives 48 rows of 193 bytes.
    raw += '\0';  // filter: none
    raw.append(reinterpret_cast<char const*>(picture.rgb.data() + row * y), row);
  }
  // Starts as the worst-case size; compress replaces it with the real one, to which the buffer is
  // then cut.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<Bytef const*>(raw.data()),
           static_cast<uLong>(raw.size()));
  packed.resize(packed_size);
  std::string out("\x89PNG\r\n\x1A\n", 8);
  std::string header;
  put_u32(header, picture.width);
  put_u32(header, picture.height);
  // The explicit length is needed because the text contains zero bytes, at which the plain
  // constructor would stop.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, adaptive filters, no interlace
  put_chunk(out, "IHDR", header);
  put_chunk(out, "IDAT", packed);
  put_chunk(out, "IEND", "");
  return out;
}

std::string encode_dev_jpeg(DevPicture const& picture) {
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  // Must be set before jpeg_create_compress, which already reports its errors through it.
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = picture.width;
  info.image_height = picture.height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // Reads in_color_space, so that is set before; the quality comes after, since the defaults would
  // overwrite it.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::size_t const row = static_cast<std::size_t>(picture.width) * 3;
  // jpeg_write_scanlines advances next_scanline, which is what ends the loop.
  while (info.next_scanline < info.image_height) {
    JSAMPROW line = const_cast<JSAMPROW>(picture.rgb.data() + row * info.next_scanline);
    jpeg_write_scanlines(&info, &line, 1);
  }
  jpeg_finish_compress(&info);
  std::string out(reinterpret_cast<char const*>(buffer), size);
  jpeg_destroy_compress(&info);
  // libjpeg allocated this buffer with malloc and jpeg_destroy_compress does not release it, so it
  // is freed here, after the copy.
  std::free(buffer);
  return out;
}

bool prompt_asks_for_jpeg(std::string_view prompt) {
  std::string const lower = ascii_lowercase(prompt);
  return lower.find("jpeg") != std::string::npos || lower.find("jpg") != std::string::npos;
}

}  // namespace orv::dev_services
