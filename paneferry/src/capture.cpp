/*
 * Turns one window into a JSON answer holding a base64 PNG and, on request, the window's element
 * records. The path runs from the window number through its handle and rectangle to BGRA pixels,
 * which become opaque RGBA, are scaled down if a limit asks for it, then encoded and put into
 * text. The helpers trust the sizes they are given, so the capture checks side lengths and buffer
 * size before calling them. Encoder failures travel from libpng's callbacks through a sink to an
 * ordinary error result.
 */
#include "capture.h"

#include "window_elements.h"

#include <fmt/format.h>
#include <png.h>
#include <stb_image_resize.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstring>

namespace pf {
namespace {

constexpr int kCapturePngLevel = 1;  // zlib's fastest

// Where libpng writes: the growing file, and the first error it reported.
struct CapturePngSink {
  std::vector<std::uint8_t>* out = nullptr;
  // A fixed array, so noting an error allocates nothing; a longer message is cut to 255
  // characters.
  std::array<char, 256> error{};
};

// Appends each chunk libpng hands over to the sink's vector. An exception must not pass through
// libpng's C frames, so a failed insert is only noted in the handler, and `png_error` jumps away
// after the handler has ended.
void capture_png_write(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<CapturePngSink*>(png_get_io_ptr(png));
  bool grown = true;
  try {
    sink->out->insert(sink->out->end(), data, data + length);
  } catch (...) {
    grown = false;
  }
  if (!grown) {
    png_error(png, "out of memory");
  }
}

void capture_png_flush(png_structp) {}

// Keeps the message in the sink, then jumps to the `setjmp` in `encode_png_rgba`. libpng requires
// that an error handler does not return.
[[noreturn]] void capture_png_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<CapturePngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->error.data(), sink->error.size(), "%s", message != nullptr ? message : "unknown error");
  png_longjmp(png, 1);
}

void capture_png_warning(png_structp, png_const_charp) {}

}  // namespace

std::optional<std::string> capture_size_refusal(std::int32_t width, std::int32_t height) {
  if (width > kCaptureMaxSide || height > kCaptureMaxSide) {
    return fmt::format("Window too large to capture: {}x{} pixels, more than {} on a side", width, height, kCaptureMaxSide);
  }
  // The side check comes first, so this product stays bounded: 32767 x 32767 x 4 is 4294705156.
  // Negative sides count as 0. A picture of exactly the limit passes, such as 8192 x 8192 x 4 =
  // 268435456 bytes.
  std::size_t const bytes = static_cast<std::size_t>(std::max(width, 0)) * static_cast<std::size_t>(std::max(height, 0)) * 4;
  if (bytes > kCaptureMaxBytes) {
    return fmt::format("Window too large to capture: {}x{} pixels take {} bytes, more than {}", width, height, bytes, kCaptureMaxBytes);
  }
  return std::nullopt;
}

// Looks at one pixel in 97, so a small bright spot between samples can go unnoticed, and an empty
// buffer counts as having no content.
bool has_visible_content(std::span<std::uint8_t const> bgra) {
  std::size_t const pixels = bgra.size() / 4;
  for (std::size_t i = 0; i < pixels; i += kContentSampleStep) {
    std::uint8_t const* p = bgra.data() + i * 4;
    if (p[0] > kContentThreshold || p[1] > kContentThreshold || p[2] > kContentThreshold) {
      return true;
    }
  }
  return false;
}

void bgra_to_opaque_rgba(std::span<std::uint8_t> pixels) {
  // Written as `i + 3 < size` so that an empty span does not underflow and an incomplete last
  // pixel is left alone.
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
    std::swap(pixels[i], pixels[i + 2]);
    pixels[i + 3] = 0xFF;
  }
}

ImageSize scaled_image_size(std::uint32_t width, std::uint32_t height, std::optional<std::uint32_t> max_dimension) {
  std::uint32_t const larger = std::max(width, height);
  // A limit of 0 means the same as no limit, and pictures are never enlarged.
  if (!max_dimension || *max_dimension == 0 || larger <= *max_dimension) {
    return {width, height};
  }
  double const scale = static_cast<double>(*max_dimension) / static_cast<double>(larger);
  auto const side = [&](std::uint32_t length) {
    double const rounded = std::round(static_cast<double>(length) * scale);  // halves away from zero
    // The lower bound keeps a thin picture from losing a side: 4000 x 1 with a limit of 100 scales
    // by 0.025, and the height, rounded to 0, becomes 1. An ordinary case is 1920 x 1080 with a
    // limit of 800, which gives 800 x 450.
    return static_cast<std::uint32_t>(std::clamp(rounded, 1.0, 4294967295.0));
  };
  return {side(width), side(height)};
}

// `rgba` must hold `from.width * from.height * 4` bytes, as rows are taken to be packed without
// padding.
std::vector<std::uint8_t> resample_rgba(std::span<std::uint8_t const> rgba, ImageSize from, ImageSize to) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(to.width) * to.height * 4);
  // Every channel, the fourth included, is filtered on its own: no alpha weighting, no colour-space change.
  stbir_resize_uint8_generic(rgba.data(), static_cast<int>(from.width), static_cast<int>(from.height), static_cast<int>(from.width * 4),
                             out.data(), static_cast<int>(to.width), static_cast<int>(to.height), static_cast<int>(to.width * 4), 4,
                             STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgba(std::span<std::uint8_t const> rgba, ImageSize size) {
  std::vector<std::uint8_t> file;
  // The row pointers lead into `rgba` itself, without a copy, so it must hold the full `size` and
  // stay alive until the encoding ends.
  std::vector<png_const_bytep> rows(size.height);
  for (std::uint32_t y = 0; y < size.height; ++y) {
    rows[y] = rgba.data() + static_cast<std::size_t>(y) * size.width * 4;
  }
  CapturePngSink sink{&file, {}};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, capture_png_error, capture_png_warning);
  if (png == nullptr) {
    return std::unexpected(std::string{"cannot create the encoder"});
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return std::unexpected(std::string{"cannot create the encoder"});
  }
  // Nothing with a destructor is created between here and the end of the encoding: libpng leaves by longjmp.
  if (setjmp(png_jmpbuf(png)) != 0) {
    // Reached by the jump from `capture_png_error`: both libpng structures are freed here, and the
    // partly written file is dropped in favour of the message.
    png_destroy_write_struct(&png, &info);
    return std::unexpected(std::string(sink.error.data()));
  }
  png_set_write_fn(png, &sink, capture_png_write, capture_png_flush);
  png_set_IHDR(png, info, size.width, size.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, kCapturePngLevel);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);  // adaptive: the encoder picks per row
  png_write_info(png, info);
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return file;
}

std::string base64_encode(std::span<std::uint8_t const> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Three bytes form one 24-bit number, read out as four 6-bit indexes from the top: 4D 61 6E
    // gives 19, 22, 5, 46, which is "TWFu".
    std::uint32_t const n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  if (std::size_t const rest = bytes.size() - i; rest > 0) {
    // One or two bytes remain, and the missing low bits stay zero. A single 4D gives indexes 19
    // and 16 and two pads, "TQ==".
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) {
      n |= std::uint32_t{bytes[i + 1]} << 8;
    }
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// `fetch_add` returns the value before the increment, so a counter at 5 gives "s-5" and is left at
// 6.
std::string next_state_id(StateIdCounter& state_ids) { return fmt::format("s-{}", state_ids.fetch_add(1)); }

HelperResult<Json> capture_window_png(Desktop& desktop, StateIdCounter& state_ids, ReferenceTables& tables, std::uint64_t window_number,
                                      bool include_elements, std::optional<std::uint32_t> max_dimension) {
  std::string const target = fmt::format("@w{}", window_number);
  auto const window = window_handle_for_ref(tables, window_number);
  if (!window) {
    return helper_failure(HelperErrorCode::target_not_found, fmt::format("Window ref '{}' not found", target));
  }
  Json warnings = Json::array();
  if (desktop.window_facts(*window).minimized) {
    warnings.push_back("window_minimized");
  }
  auto const rect = desktop.capture_rect(*window);
  if (!rect) {
    return helper_failure(HelperErrorCode::capture_failed, "Failed to get window bounds");
  }
  // A window without area is a successful answer with a null image and a warning, not a failure.
  // Past this point both sides are positive, which the unsigned casts below rely on.
  if (rect->width <= 0 || rect->height <= 0) {
    warnings.push_back("zero_sized_window");
    return Json{{"target", target},
                {"warnings", std::move(warnings)},
                {"capture",
                 {{"stateId", next_state_id(state_ids)}, {"x", rect->x}, {"y", rect->y}, {"width", 0}, {"height", 0},
                  {"imageFormat", "png"}, {"imageBase64", nullptr}}}};
  }
  if (auto const refusal = capture_size_refusal(rect->width, rect->height)) {
    return helper_failure(HelperErrorCode::capture_failed, *refusal);
  }
  std::size_t const bytes = static_cast<std::size_t>(rect->width) * static_cast<std::size_t>(rect->height) * 4;
  // The size must match exactly, because the resampler and the encoder index by width and height
  // and never look at the buffer's length.
  auto const whole = [&](std::optional<PixelBuffer> const& picture) { return picture && picture->bgra.size() == bytes; };

  std::optional<PixelBuffer> picture = desktop.print_window(*window, *rect);
  if (!whole(picture) || !has_visible_content(picture->bgra)) {
    // Not painted, or black (a window that draws only on screen): what the screen shows there instead.
    if (auto screen = desktop.read_screen_area(*rect); whole(screen)) {
      // Replaced only by a full-size screen picture; otherwise a complete but black window picture
      // is kept and returned as it is.
      picture = std::move(screen);
    }
  }
  if (!whole(picture)) {
    return helper_failure(HelperErrorCode::capture_failed, "GetDIBits failed to retrieve bitmap data");
  }
  std::vector<std::uint8_t> pixels = std::move(picture->bgra);
  bgra_to_opaque_rgba(pixels);
  ImageSize const from{static_cast<std::uint32_t>(rect->width), static_cast<std::uint32_t>(rect->height)};
  ImageSize const size = scaled_image_size(from.width, from.height, max_dimension);
  if (size != from) {
    pixels = resample_rgba(pixels, from, size);
  }
  auto png = encode_png_rgba(pixels, size);
  if (!png) {
    return helper_failure(HelperErrorCode::capture_failed, fmt::format("PNG encoding failed: {}", png.error()));
  }
  // `x` and `y` are the window's place on the screen, while `width` and `height` are those of the
  // encoded image, so after scaling the two are in different units.
  Json result{{"target", target},
              {"warnings", std::move(warnings)},
              {"capture",
               {{"stateId", next_state_id(state_ids)}, {"x", rect->x}, {"y", rect->y}, {"width", size.width}, {"height", size.height},
                {"imageFormat", "png"}, {"imageBase64", base64_encode(*png)}}}};
  if (include_elements) {
    std::vector<Json> records = extract_window_elements_or_empty(desktop, *window, tables);
    // `axTargets` is left out when there are no records, so its absence does not tell whether
    // elements were asked for.
    if (!records.empty()) {
      result["axTargets"] = std::move(records);
    }
  }
  return result;
}

}  // namespace pf
