/*
 * Reads, decodes, resizes and encodes pictures in memory, with DecodedPicture as the form shared
 * by the decoders, the resizer and the encoders. The decoders check the header's dimensions
 * against the pixel limit before they size the pixel buffer, and they deliver packed 8-bit rows of
 * three or four channels. The JPEG paths keep their working state in a heap object made by the
 * public function, because a libjpeg error leaves the run function by longjmp and the state must
 * still be there for the message and the clean-up. The resizer builds one weight table per axis,
 * filters rows horizontally on demand and then sums them vertically.
 */
#include "workspace/reference_image_codecs.h"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>
// clang-format on
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace orv {
namespace {

// ---- PNG (libpng's simplified API, which keeps its own error handling) ----

struct PngImage {
  // The version must be set before libpng is called. The destructor releases libpng's read state
  // on each early return, and copying is deleted because two copies would free the same state.
  png_image image{};
  PngImage() { image.version = PNG_IMAGE_VERSION; }
  ~PngImage() { png_image_free(&image); }
  PngImage(PngImage const&) = delete;
  PngImage& operator=(PngImage const&) = delete;
};

// On success the read is left open: image.format now describes the file, and the same PngImage
// must be kept for png_image_finish_read.
Result<ReferenceImageSize> png_begin(PngImage& png, std::string_view bytes) {
  if (!png_image_begin_read_from_memory(&png.image, bytes.data(), bytes.size())) return fail(png.image.message);
  return ReferenceImageSize{png.image.width, png.image.height};
}

// ---- JPEG (libjpeg reports errors by longjmp: nothing with a destructor lives in the frames it jumps over) ----

struct JpegErrors {
  // Has to stay the first member: jpeg_error_exit receives a pointer to the manager and casts it
  // to the whole structure.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The text is formatted into the state before
// the jump, so it can still be read after the libjpeg object has been destroyed.
[[noreturn]] void jpeg_error_exit(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

// A damaged scan is decoded as far as it goes (libjpeg fills the rest), as browsers show it; warnings are quiet.
void jpeg_quiet(j_common_ptr, int) {}

// Everything that owns memory during a decode lives here and not in run_jpeg_decode, so a jump
// skips no destructor and the caller's unique_ptr releases the vectors on success and failure
// alike.
struct JpegDecode {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  std::uint64_t max_pixels = 0;
  DecodedPicture image;
  std::vector<std::uint8_t> cmyk_row;
  bool too_large = false;
  bool header_only = false;
  std::string_view bytes;
};

// Returns false after a libjpeg error (its text in state.errors.message).
bool run_jpeg_decode(JpegDecode& state) {
  jpeg_decompress_struct& info = state.info;
  // The error manager goes in before jpeg_create_decompress, which can already report an error.
  // jpeg_std_error fills in the defaults, so the two overrides must follow it.
  info.err = jpeg_std_error(&state.errors.manager);
  state.errors.manager.error_exit = jpeg_error_exit;
  state.errors.manager.emit_message = jpeg_quiet;
  // Returns 0 when first called; a later libjpeg error comes back here with 1. It must run before
  // the first libjpeg call that can fail, since until then the jump buffer holds no valid target.
  if (setjmp(state.errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<unsigned char const*>(state.bytes.data()),
               static_cast<unsigned long>(state.bytes.size()));
  // TRUE makes a stream that holds only tables, and no picture, an error.
  jpeg_read_header(&info, TRUE);
  if (state.header_only) {
    state.image.width = info.image_width;
    state.image.height = info.image_height;
    jpeg_destroy_decompress(&info);
    return true;
  }
  // Refusal is not a libjpeg error: the function returns true with too_large set, and the caller
  // has to test that flag. This comes before jpeg_start_decompress, which takes the decoder's
  // working memory.
  if (std::uint64_t{info.image_width} * info.image_height > state.max_pixels) {
    state.too_large = true;
    jpeg_destroy_decompress(&info);
    return true;
  }
  // libjpeg turns YCCK into CMYK but offers no conversion from CMYK to RGB, so these pictures are
  // read with four channels and converted in the loop below.
  bool const cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  // libjpeg's own working memory stays within what the picture itself needs.
  // (a progressive picture holds its coefficients, two bytes for each of up to three full-size components).
  info.mem->max_memory_to_use = static_cast<long>(state.max_pixels * 8);
  jpeg_start_decompress(&info);
  // The output dimensions are valid only once jpeg_start_decompress has run.
  std::uint32_t const width = info.output_width;
  std::uint32_t const height = info.output_height;
  std::uint32_t const in_channels = cmyk ? 4 : 3;
  state.image.width = width;
  state.image.height = height;
  state.image.channels = 3;
  state.image.pixels.resize(std::size_t{width} * height * 3);
  // Despite its name this is the whole packed RGB buffer; single rows are addressed as offsets
  // into it.
  std::vector<std::uint8_t>& row = state.image.pixels;
  if (cmyk) state.cmyk_row.resize(std::size_t{width} * in_channels);  // CMYK rows are converted from here
  std::uint8_t* const spare = state.cmyk_row.data();
  while (info.output_scanline < height) {
    // Read before jpeg_read_scanlines, which advances output_scanline.
    std::uint32_t const y = info.output_scanline;
    JSAMPROW target = cmyk ? spare : row.data() + std::size_t{y} * width * 3;
    jpeg_read_scanlines(&info, &target, 1);
    if (cmyk) {
      // Adobe writes CMYK JPEGs inverted: each value is already 255 - ink.
      for (std::uint32_t x = 0; x < width; ++x) {
        std::uint8_t const* p = spare + std::size_t{x} * 4;
        std::uint8_t* out = row.data() + (std::size_t{y} * width + x) * 3;
        // With inverted values 255 means no ink, so colour times black gives the light that
        // remains: 128 and 128 give 16384 / 255 = 64, and a black channel of 0 gives 0. The
        // product is computed as int and cannot overflow.
        for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>(p[c] * p[3] / 255);
      }
    }
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

// The output pointer sits outside run_jpeg_encode so that the buffer can be freed after an error
// too. libjpeg allocates it with malloc, and whoever owns this state must free it.
struct JpegEncode {
  jpeg_compress_struct info{};
  JpegErrors errors{};
  unsigned char* output = nullptr;
  unsigned long output_size = 0;
};

// Expects three packed channels. With four, each row offset and pixel step would be wrong, which
// is why encode_jpeg turns alpha away first.
bool run_jpeg_encode(JpegEncode& state, DecodedPicture const& image, int quality) {
  jpeg_compress_struct& info = state.info;
  info.err = jpeg_std_error(&state.errors.manager);
  state.errors.manager.error_exit = jpeg_error_exit;
  state.errors.manager.emit_message = jpeg_quiet;
  if (setjmp(state.errors.jump) != 0) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &state.output, &state.output_size);
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set before. The quality comes after, because
  // the defaults would overwrite its tables.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // libjpeg's row type is not const, but the compressor only reads the samples. next_scanline is
    // advanced by jpeg_write_scanlines, which ends the loop.
    auto* row = const_cast<JSAMPLE*>(image.pixels.data() + std::size_t{info.next_scanline} * image.width * 3);
    jpeg_write_scanlines(&info, &row, 1);
  }
  // Flushes the last bytes and stores the final address and size in output and output_size, so
  // neither may be used before this call.
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

// ---- Lanczos3 ----

double sinc(double x) {
  // The limit at 0; the division would give NaN there.
  if (x == 0.0) return 1.0;
  x *= M_PI;
  return std::sin(x) / x;
}

// A sinc windowed by a three times wider sinc: 1 at the centre, 0 at the other whole distances and
// from 3 outwards, with negative lobes between that can push results below 0 or above 255.
double lanczos3(double x) { return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

// For each output position: the first input index and the normalised weights of the inputs from there.
struct Contributions {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // `stride` per output position
  std::uint32_t stride = 0;
};

// Builds the table for one axis by mapping each output pixel's centre back into the input. For 40
// to 20 the scale is 2 and the support 6; output 5 has its centre at 11 and takes inputs 5 to 16.
Contributions contributions(std::uint32_t in_size, std::uint32_t out_size) {
  double const scale = static_cast<double>(in_size) / out_size;
  // Shrinking widens the kernel so that every input pixel contributes; enlarging keeps the plain
  // radius of 3.
  double const filter_scale = std::max(scale, 1.0);
  double const support = 3.0 * filter_scale;
  Contributions c;
  // The range from floor(center - support) to ceil(center + support) spans at most this many
  // inputs, so the bound on n in the loop keeps writes inside w without cutting weights off.
  c.stride = static_cast<std::uint32_t>(std::ceil(support) * 2 + 2);
  c.first.resize(out_size);
  c.count.resize(out_size);
  c.weights.assign(std::size_t{out_size} * c.stride, 0.0f);
  std::vector<double> w(c.stride);
  for (std::uint32_t i = 0; i < out_size; ++i) {
    double const center = (i + 0.5) * scale;
    // The window is cut at the picture's edge, not padded. The division by total below makes up
    // for the missing inputs, so borders do not turn darker.
    auto const left = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support)));
    auto const right = static_cast<std::int64_t>(std::min<double>(in_size, std::ceil(center + support)));
    std::uint32_t n = 0;
    double total = 0.0;
    for (std::int64_t j = left; j < right && n < c.stride; ++j, ++n) {
      w[n] = lanczos3((j + 0.5 - center) / filter_scale);
      total += w[n];
    }
    c.first[i] = static_cast<std::uint32_t>(left);
    c.count[i] = n;
    for (std::uint32_t k = 0; k < n; ++k) {
      c.weights[std::size_t{i} * c.stride + k] = static_cast<float>(total != 0.0 ? w[k] / total : 0.0);
    }
  }
  return c;
}

std::uint8_t clamp_byte(float v) {
  // Written as a negation so that NaN also becomes 0; converting NaN to an integer would be
  // undefined.
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  // Rounds to nearest: 127.5 becomes 128. The value is below 255 here, so the sum stays under
  // 255.5 and fits a byte.
  return static_cast<std::uint8_t>(v + 0.5f);
}

}  // namespace

Result<ReferenceImageSize> read_reference_image_size(std::string_view bytes, ReferenceImageFormat format) {
  switch (format) {
    case ReferenceImageFormat::kPng: {
      PngImage png;
      return png_begin(png, bytes);
    }
    case ReferenceImageFormat::kJpeg: {
      auto state = std::make_unique<JpegDecode>();
      state->bytes = bytes;
      // Stops after the header, so max_pixels can stay 0 and no pixel buffer is made.
      state->header_only = true;
      if (!run_jpeg_decode(*state)) return fail(state->errors.message);
      return ReferenceImageSize{state->image.width, state->image.height};
    }
    case ReferenceImageFormat::kWebp: {
      WebPBitstreamFeatures features{};
      VP8StatusCode const status =
          WebPGetFeatures(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size(), &features);
      if (status != VP8_STATUS_OK) return fail("invalid WebP header (status " + std::to_string(status) + ")");
      return ReferenceImageSize{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height)};
    }
  }
  // Reached only by a value outside the enumerators.
  return fail("unknown image format");
}

Result<DecodedPicture> decode_reference_image(std::string_view bytes, ReferenceImageFormat format,
                                            std::uint64_t max_pixels) {
  std::string const too_large = "image is larger than " + std::to_string(max_pixels) + " pixels";
  switch (format) {
    case ReferenceImageFormat::kPng: {
      PngImage png;
      auto size = ORV_TRY(png_begin(png, bytes));
      if (std::uint64_t{size.width} * size.height > max_pixels) return fail(too_large);
      bool const alpha = (png.image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
      // Asking for an 8-bit format makes libpng expand palettes and grey and reduce 16-bit
      // samples. Alpha is kept when the file has it, so no background colour is needed when
      // reading.
      png.image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
      DecodedPicture image{size.width, size.height, alpha ? 4u : 3u, {}};
      // PNG_IMAGE_SIZE is worked out from image.format, so it must come after the format has been
      // chosen.
      image.pixels.resize(PNG_IMAGE_SIZE(png.image));
      if (!png_image_finish_read(&png.image, nullptr, image.pixels.data(), 0, nullptr)) return fail(png.image.message);
      return image;
    }
    case ReferenceImageFormat::kJpeg: {
      auto state = std::make_unique<JpegDecode>();
      state->bytes = bytes;
      state->max_pixels = max_pixels;
      if (!run_jpeg_decode(*state)) return fail(state->errors.message);
      // Tested apart from the return value, because a refused size counts as a completed run.
      if (state->too_large) return fail(too_large);
      // The explicit move is needed: a member reached through the pointer would otherwise be
      // copied, with all its pixels.
      return std::move(state->image);
    }
    case ReferenceImageFormat::kWebp: {
      auto const* data = reinterpret_cast<std::uint8_t const*>(bytes.data());
      WebPBitstreamFeatures features{};
      VP8StatusCode const status = WebPGetFeatures(data, bytes.size(), &features);
      if (status != VP8_STATUS_OK) return fail("invalid WebP header (status " + std::to_string(status) + ")");
      if (std::uint64_t(features.width) * std::uint64_t(features.height) > max_pixels) return fail(too_large);
      DecodedPicture image{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height),
                         features.has_alpha ? 4u : 3u, {}};
      // Rows are packed without padding, the layout the resizer and the encoders assume. libwebp
      // also checks the buffer's size against this stride and the height.
      std::size_t const stride = std::size_t{image.width} * image.channels;
      image.pixels.resize(stride * image.height);
      std::uint8_t* const done = features.has_alpha
                                     ? WebPDecodeRGBAInto(data, bytes.size(), image.pixels.data(), image.pixels.size(), static_cast<int>(stride))
                                     : WebPDecodeRGBInto(data, bytes.size(), image.pixels.data(), image.pixels.size(), static_cast<int>(stride));
      if (done == nullptr) return fail("WebP data could not be decoded");
      return image;
    }
  }
  return fail("unknown image format");
}

DecodedPicture resize_lanczos3(DecodedPicture const& image, std::uint32_t width, std::uint32_t height) {
  std::uint32_t const channels = image.channels;
  bool const alpha = image.has_alpha();
  Contributions const horizontal = contributions(image.width, width);
  Contributions const vertical = contributions(image.height, height);

  // Rows resized horizontally are kept in a ring as long as an output row's window needs them: each source row
  // is resized once, and only a window of rows is held, never a whole intermediate picture.
  std::uint32_t window = 1;
  // The largest number of source rows that one output row needs. Those rows are consecutive, so
  // within a window this long no two of them share a slot.
  for (std::uint32_t n : vertical.count) window = std::max(window, n);
  std::size_t const row_floats = std::size_t{width} * channels;
  std::vector<float> ring(row_floats * window);
  // Which source row each slot holds; -1 marks an empty slot and is signed so that it matches no
  // row number.
  std::vector<std::int64_t> ring_row(window, -1);
  std::vector<float> source_row(std::size_t{image.width} * channels);
  // Answers source row y filtered to the new width, from the ring when it is still there. With a
  // window of 12, row 12 takes the slot of row 0. The pointer holds only until another row claims
  // that slot.
  auto resized_row = [&](std::uint32_t y) -> float const* {
    std::size_t const slot = y % window;
    float* out = ring.data() + slot * row_floats;
    if (ring_row[slot] == y) return out;
    ring_row[slot] = y;
    // The source row as floats once (premultiplied when it has alpha); each is used by several outputs.
    std::uint8_t const* source = image.pixels.data() + std::size_t{y} * image.width * channels;
    if (alpha) {
      for (std::size_t i = 0; i < source_row.size(); i += 4) {
        float const a = source[i + 3];
        // Colour is weighted by its opacity: 200 at alpha 128 becomes about 100.4. Alpha itself
        // stays on the 0 to 255 scale and is filtered like a fourth colour.
        source_row[i] = source[i] * a / 255.0f;
        source_row[i + 1] = source[i + 1] * a / 255.0f;
        source_row[i + 2] = source[i + 2] * a / 255.0f;
        source_row[i + 3] = a;
      }
    } else {
      std::copy(source, source + source_row.size(), source_row.begin());
    }
    for (std::uint32_t x = 0; x < width; ++x) {
      float const* w = horizontal.weights.data() + std::size_t{x} * horizontal.stride;
      float const* p = source_row.data() + std::size_t{horizontal.first[x]} * channels;
      std::uint32_t const n = horizontal.count[x];
      // The sums are stored as floats without clamping, so overshoot from negative weights
      // survives until the vertical pass, and rounding happens once, at the end.
      float* o = out + std::size_t{x} * channels;
      if (alpha) {
        float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        for (std::uint32_t k = 0; k < n; ++k, p += 4) {
          s0 += p[0] * w[k];
          s1 += p[1] * w[k];
          s2 += p[2] * w[k];
          s3 += p[3] * w[k];
        }
        o[0] = s0, o[1] = s1, o[2] = s2, o[3] = s3;
      } else {
        float s0 = 0, s1 = 0, s2 = 0;
        for (std::uint32_t k = 0; k < n; ++k, p += 3) {
          s0 += p[0] * w[k];
          s1 += p[1] * w[k];
          s2 += p[2] * w[k];
        }
        o[0] = s0, o[1] = s1, o[2] = s2;
      }
    }
    return out;
  };

  DecodedPicture result{width, height, channels, {}};
  result.pixels.resize(row_floats * height);
  std::vector<float> accumulator(row_floats);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(accumulator.begin(), accumulator.end(), 0.0f);
    float const* w = vertical.weights.data() + std::size_t{y} * vertical.stride;
    for (std::uint32_t k = 0; k < vertical.count[y]; ++k) {
      // The row is added up before the next call, which may reuse a slot.
      float const* row = resized_row(vertical.first[y] + k);
      float const weight = w[k];
      for (std::size_t i = 0; i < row_floats; ++i) accumulator[i] += row[i] * weight;
    }
    // row_floats counts samples, and a sample is one byte in the result, so it also serves as the
    // output's row length.
    std::uint8_t* out = result.pixels.data() + std::size_t{y} * row_floats;
    if (alpha) {
      for (std::uint32_t x = 0; x < width; ++x) {
        float const* p = accumulator.data() + std::size_t{x} * 4;
        std::uint8_t const a = clamp_byte(p[3]);
        // Undoes the weighting: 100.4 at alpha 128 becomes 200 again. The clamp bounds the
        // divisor: an alpha of 0.6 rounds to 1 and is divided as 1, and overshoot above 255 counts
        // as 255. Where alpha rounds to 0 the colour is stored as 0.
        float const unpremultiply = a > 0 ? 255.0f / std::clamp(p[3], 1.0f, 255.0f) : 0.0f;
        for (int c = 0; c < 3; ++c) out[x * 4 + c] = clamp_byte(p[c] * unpremultiply);
        out[x * 4 + 3] = a;
      }
    } else {
      for (std::size_t i = 0; i < row_floats; ++i) out[i] = clamp_byte(accumulator[i]);
    }
  }
  return result;
}

Result<std::string> encode_jpeg(DecodedPicture const& image, int quality) {
  if (image.has_alpha()) return fail("JPEG cannot hold an alpha channel");
  auto state = std::make_unique<JpegEncode>();
  bool const done = run_jpeg_encode(*state, image, quality);
  // Takes ownership before the result is checked, so a buffer left by a failed run is freed as
  // well. It came from malloc and needs free, not delete.
  std::unique_ptr<unsigned char, decltype(&std::free)> output(state->output, &std::free);
  if (!done) return fail(state->errors.message);
  return std::string(reinterpret_cast<char const*>(output.get()), state->output_size);
}

Result<std::string> encode_webp_lossless(DecodedPicture const& image) {
  std::uint8_t* output = nullptr;
  int const stride = static_cast<int>(image.width * image.channels);
  int const width = static_cast<int>(image.width);
  int const height = static_cast<int>(image.height);
  // libwebp reports failure as size 0 and not with an error text, so the message below carries the
  // dimensions; WebP cannot hold a side above 16383.
  std::size_t const size = image.has_alpha()
                               ? WebPEncodeLosslessRGBA(image.pixels.data(), width, height, stride, &output)
                               : WebPEncodeLosslessRGB(image.pixels.data(), width, height, stride, &output);
  // Memory from libwebp must go back through WebPFree. The bytes are copied into the string before
  // this owner releases them.
  std::unique_ptr<std::uint8_t, decltype(&WebPFree)> owned(output, &WebPFree);
  if (size == 0) return fail("WebP encoding failed (" + std::to_string(width) + " × " + std::to_string(height) + ")");
  return std::string(reinterpret_cast<char const*>(owned.get()), size);
}

}  // namespace orv
