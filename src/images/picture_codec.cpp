/*
 * Recognises picture formats by their first bytes, decodes PNG and JPEG from memory under size
 * limits, and encodes pixels as PNG in memory. Each public codec function owns the buffers and the
 * codec handle, and passes a state struct of pointers to an inner function that makes the calls
 * that can jump. The inner function returns an outcome code; the outer one then destroys the
 * handle and turns the code into a result or a failure text. Inside the readers, the header is
 * checked against the limits before the pixel buffer is sized.
 */
#include "images/picture_codec.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

namespace orv {
namespace {

bool starts_with(std::span<std::uint8_t const> bytes, std::initializer_list<std::uint8_t> prefix, std::size_t at = 0) {
  // The length test covers the offset as well: "WEBP" at 8 needs at least 12 bytes, so shorter
  // input is a mismatch rather than a read past the end.
  if (bytes.size() < at + prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// libpng and libjpeg report errors by longjmp. Every function that calls into them with a jump target
// keeps only trivially destructible locals after setjmp; C++ objects live in the caller's frame.
struct PngReadSource {
  std::span<std::uint8_t const> bytes;
  std::size_t offset = 0;
};

// The slot is given to libpng as its error pointer, so the handler can find the jump target. It
// lies outside the png struct, which keeps the message readable after that struct is destroyed.
struct PngErrorSlot {
  std::jmp_buf jump;
  char message[200] = {};
};

void png_error_handler(png_structp png, png_const_charp message) {
  auto* slot = static_cast<PngErrorSlot*>(png_get_error_ptr(png));
  // The text is copied before the jump and cut to 199 characters plus the terminator. libpng
  // requires that an error handler does not return, hence the longjmp.
  std::snprintf(slot->message, sizeof slot->message, "%s", message ? message : "PNG error");
  std::longjmp(slot->jump, 1);
}

// Warnings are dropped so that libpng does not print them; decoding goes on after one.
void png_warning_handler(png_structp, png_const_charp) {}

void png_read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngReadSource*>(png_get_io_ptr(png));
  // The offset never exceeds the size, so the subtraction cannot wrap, whereas adding offset and
  // length could. png_error does not return, so the copy below runs only when enough bytes remain.
  if (length > source->bytes.size() - source->offset) png_error(png, "PNG data ends early");
  std::memcpy(out, source->bytes.data() + source->offset, length);
  source->offset += length;
}

struct PngReadState {
  PngReadSource source;
  PictureLimits limits;
  Picture* picture = nullptr;
  std::vector<png_bytep>* rows = nullptr;
  PngErrorSlot error;
};

// 0 success, 1 codec error (message in the slot), 2 over the limits.
int read_png(png_structp png, png_infop info, PngReadState* state) {
  // The jump target must be set before the calls below, and it is valid only while this frame
  // exists. An error in any of them resumes here with a nonzero value and becomes outcome 1.
  if (setjmp(state->error.jump)) return 1;
  png_set_read_fn(png, &state->source, png_read_from_memory);
  png_set_user_limits(png, state->limits.max_width, state->limits.max_height);
  png_set_chunk_malloc_max(png, state->limits.max_memory_bytes);
  png_read_info(png, info);
  png_uint_32 const width = png_get_image_width(png, info);
  png_uint_32 const height = png_get_image_height(png, info);
  // Rejecting a zero height here also protects the division by height further down.
  if (width == 0 || height == 0 || width > state->limits.max_width || height > state->limits.max_height) return 2;
  // Lossless expansions only: palette to RGB, small grey depths to 8 bits, transparency to alpha.
  png_set_expand(png);
  (void)png_set_interlace_handling(png);
  // Row size, channels and depth have to be read after this call, since it applies the requested
  // expansions; the values before it describe the stored form, such as one palette index per
  // pixel.
  png_read_update_info(png, info);
  std::size_t const row_bytes = png_get_rowbytes(png, info);
  // Dividing avoids an overflow of row_bytes * height. With the default limits a height of 8192
  // allows 16384 bytes a row, so an 8192 by 8192 RGBA picture at 8 bits (32768 a row) is refused,
  // while the same width at height 4096 just fits.
  if (row_bytes == 0 || row_bytes > state->limits.max_memory_bytes / height) return 2;
  state->picture->width = width;
  state->picture->height = height;
  state->picture->channels = png_get_channels(png, info);
  state->picture->bit_depth = png_get_bit_depth(png, info);
  state->picture->pixels.resize(row_bytes * height);
  state->rows->resize(height);
  // The row pointers point into the pixel buffer, so they are set after its resize and the buffer
  // must not be resized again until reading is done.
  for (png_uint_32 y = 0; y < height; ++y) (*state->rows)[y] = state->picture->pixels.data() + row_bytes * y;
  png_read_image(png, state->rows->data());
  // Reads the chunks after the pixels, so an error there still fails the decode; the null info
  // means their metadata is not kept.
  png_read_end(png, nullptr);
  return 0;
}

// `manager` must stay the first member: jpeg_error_exit casts libjpeg's pointer to it back to the
// whole struct.
struct JpegErrorManager {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

void jpeg_error_exit(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegErrorManager*>(info->err);
  // The message is formatted while the decoder still holds the error's parameters; the jump then
  // replaces the process exit of libjpeg's default handler.
  info->err->format_message(info, error->message);
  std::longjmp(error->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) {}

struct JpegReadState {
  std::span<std::uint8_t const> bytes;
  PictureLimits limits;
  Picture* picture = nullptr;
  JpegErrorManager error;
};

// Uses the same outcome codes as read_png, except that outcome 1 can also come back without a
// message.
int read_jpeg(jpeg_decompress_struct* info, JpegReadState* state) {
  if (setjmp(state->error.jump)) return 1;
  jpeg_create_decompress(info);
  // info->mem is created by jpeg_create_decompress, so the cap can be set only after it and must
  // be set before the header is read.
  info->mem->max_memory_to_use = static_cast<long>(state->limits.max_memory_bytes);
  // libjpeg reads straight from these bytes without copying them, so the caller's span must
  // outlive the decode.
  jpeg_mem_src(info, state->bytes.data(), static_cast<unsigned long>(state->bytes.size()));
  (void)jpeg_read_header(info, TRUE);
  if (info->image_width == 0 || info->image_height == 0 || info->image_width > state->limits.max_width ||
      info->image_height > state->limits.max_height) {
    return 2;
  }
  // Grey stays at one channel and everything else is requested as RGB; a colour space libjpeg
  // cannot convert to RGB raises an error and ends as outcome 1.
  info->out_color_space = info->jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
  // Computes the output width, height and component count without starting decompression, so the
  // memory test below precedes the large allocations.
  jpeg_calc_output_dimensions(info);
  std::size_t const row_bytes = static_cast<std::size_t>(info->output_width) * info->output_components;
  if (row_bytes == 0 || row_bytes > state->limits.max_memory_bytes / info->output_height) return 2;
  (void)jpeg_start_decompress(info);
  state->picture->width = info->output_width;
  state->picture->height = info->output_height;
  state->picture->channels = info->output_components;
  state->picture->bit_depth = 8;
  state->picture->pixels.resize(row_bytes * info->output_height);
  while (info->output_scanline < info->output_height) {
    // libjpeg advances output_scanline itself, so it serves as both the loop counter and the index
    // of the next row.
    JSAMPROW row = state->picture->pixels.data() + row_bytes * info->output_scanline;
    // No error was raised in this case, so the message is still empty and decode_jpeg_limited
    // supplies its own text.
    if (jpeg_read_scanlines(info, &row, 1) != 1) return 1;
  }
  (void)jpeg_finish_decompress(info);
  return 0;
}

struct PngWriteState {
  Picture const* picture = nullptr;
  std::vector<std::uint8_t>* out = nullptr;
  std::vector<png_bytep>* rows = nullptr;
  PngErrorSlot error;
};

void png_write_to_memory(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// The output is a vector, so there is nothing to flush. The function is still needed, because
// libpng replaces a null flush callback with one that expects a FILE.
void png_flush_nothing(png_structp) {}

int write_png(png_structp png, png_infop info, PngWriteState* state) {
  if (setjmp(state->error.jump)) return 1;
  Picture const& picture = *state->picture;
  int color_type = PNG_COLOR_TYPE_RGB_ALPHA;
  switch (picture.channels) {
    case 1: color_type = PNG_COLOR_TYPE_GRAY; break;
    case 2: color_type = PNG_COLOR_TYPE_GRAY_ALPHA; break;
    case 3: color_type = PNG_COLOR_TYPE_RGB; break;
    // encode_png admits 1 to 4 channels, so the default case stands for 4 and keeps RGBA.
    default: break;
  }
  png_set_write_fn(png, state->out, png_write_to_memory, png_flush_nothing);
  png_set_IHDR(png, info, picture.width, picture.height, picture.bit_depth, color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, state->rows->data());
  png_write_end(png, nullptr);
  return 0;
}

}  // namespace

std::optional<PictureFormat> detect_picture_format(std::span<std::uint8_t const> bytes) {
  if (starts_with(bytes, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A})) return PictureFormat::Png;
  if (starts_with(bytes, {0xFF, 0xD8, 0xFF})) return PictureFormat::Jpeg;
  if (starts_with(bytes, {'G', 'I', 'F', '8', '7', 'a'}) || starts_with(bytes, {'G', 'I', 'F', '8', '9', 'a'}))
    return PictureFormat::Gif;
  // RIFF is a container shared with other formats, so the type at byte 8 is tested as well; bytes
  // 4 to 7 hold a length and are skipped.
  if (starts_with(bytes, {'R', 'I', 'F', 'F'}) && starts_with(bytes, {'W', 'E', 'B', 'P'}, 8)) return PictureFormat::Webp;
  if (starts_with(bytes, {'B', 'M'})) return PictureFormat::Bmp;
  // TIFF comes in two byte orders: "II" stores the number 42 low byte first, "MM" high byte first.
  if (starts_with(bytes, {'I', 'I', 0x2A, 0x00}) || starts_with(bytes, {'M', 'M', 0x00, 0x2A})) return PictureFormat::Tiff;
  if (starts_with(bytes, {0x00, 0x00, 0x01, 0x00})) return PictureFormat::Ico;
  return std::nullopt;
}

Result<Picture> decode_png_limited(std::span<std::uint8_t const> bytes, PictureLimits const& limits) {
  Picture picture;
  std::vector<png_bytep> rows;
  PngReadState state{.source = {bytes, 0}, .limits = limits, .picture = &picture, .rows = &rows, .error = {}};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state.error, png_error_handler, png_warning_handler);
  if (png == nullptr) return fail("cannot set up the PNG reader");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return fail("cannot set up the PNG reader");
  }
  int const outcome = read_png(png, info, &state);
  // The reader is destroyed before the outcome is examined, so success and both failures free it
  // in one place.
  png_destroy_read_struct(&png, &info, nullptr);
  if (outcome == 1) return fail(std::string(state.error.message));
  if (outcome == 2) return fail("the PNG picture exceeds the size limits");
  return picture;
}

Result<Picture> decode_jpeg_limited(std::span<std::uint8_t const> bytes, PictureLimits const& limits) {
  Picture picture;
  JpegReadState state{.bytes = bytes, .limits = limits, .picture = &picture, .error = {}};
  // Zeroed so that jpeg_destroy_decompress finds a null memory manager and does nothing if
  // creation fails early.
  jpeg_decompress_struct info{};
  // jpeg_std_error fills the whole handler table, so the two replacements must come after it.
  info.err = jpeg_std_error(&state.error.manager);
  state.error.manager.error_exit = jpeg_error_exit;
  state.error.manager.emit_message = jpeg_quiet;
  int const outcome = read_jpeg(&info, &state);
  jpeg_destroy_decompress(&info);
  if (outcome == 1) return fail(state.error.message[0] != '\0' ? std::string(state.error.message) : "JPEG data ends early");
  if (outcome == 2) return fail("the JPEG picture exceeds the size limits");
  return picture;
}

Result<std::vector<std::uint8_t>> encode_png(Picture const& picture) {
  if (picture.width == 0 || picture.height == 0 || picture.channels < 1 || picture.channels > 4 ||
      (picture.bit_depth != 8 && picture.bit_depth != 16)) {
    return fail("no picture to encode");
  }
  std::size_t const row_bytes = static_cast<std::size_t>(picture.width) * picture.channels * (picture.bit_depth / 8);
  // The row pointers below are computed from the dimensions alone; a shorter buffer would make
  // libpng read past its end. For example, 100 pixels of 16-bit RGBA take 100 * 4 * 2 = 800 bytes
  // a row.
  if (picture.pixels.size() != row_bytes * picture.height) return fail("the pixel buffer does not match the picture");
  std::vector<png_bytep> rows(picture.height);
  // libpng's row type is not const although writing only reads the rows, which is why the const is
  // cast away.
  for (std::uint32_t y = 0; y < picture.height; ++y)
    rows[y] = const_cast<png_bytep>(picture.pixels.data() + row_bytes * y);
  std::vector<std::uint8_t> out;
  PngWriteState state{.picture = &picture, .out = &out, .rows = &rows, .error = {}};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state.error, png_error_handler, png_warning_handler);
  if (png == nullptr) return fail("cannot set up the PNG writer");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return fail("cannot set up the PNG writer");
  }
  int const outcome = write_png(png, info, &state);
  png_destroy_write_struct(&png, &info);
  // `out` may already hold the start of a file at this point; it is discarded with the failure.
  if (outcome != 0) return fail(std::string(state.error.message));
  return out;
}

}  // namespace orv
