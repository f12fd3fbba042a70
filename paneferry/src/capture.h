#pragma once

#include "desktop.h"
#include "protocol.h"
#include "refs.h"
#include "window.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pf {

// The largest picture a capture reads. A window's rectangle comes from the X server, which allows 32767 pixels
// a side; the bytes are bounded below that, as the picture is held again resampled and as a PNG.
inline constexpr std::int32_t kCaptureMaxSide = 32767;
inline constexpr std::size_t kCaptureMaxBytes = std::size_t{256} << 20;  // BGRA: 16384 x 4096, or 8192 x 8192

// Why a picture of `width` x `height` is not read ("Window too large to capture: ..."); none when it may be.
std::optional<std::string> capture_size_refusal(std::int32_t width, std::int32_t height);

inline constexpr std::size_t kContentSampleStep = 97;
inline constexpr std::uint8_t kContentThreshold = 7;

// Whether any sampled pixel (0, 97, 194, ...) has a colour byte above 7; the fourth byte is not looked at.
bool has_visible_content(std::span<std::uint8_t const> bgra);

// Blue-green-red-padding pixels to red-green-blue-alpha, alpha opaque: X leaves the fourth byte as padding
// (usually 0), which any reader honouring alpha would show as a transparent picture.
void bgra_to_opaque_rgba(std::span<std::uint8_t> pixels);

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(ImageSize const&) const = default;
};

// The size after the maximum dimension: scaled so the larger side is `max_dimension`, halves rounded away from
// zero, each side at least 1; unchanged when there is no limit or the picture fits.
ImageSize scaled_image_size(std::uint32_t width, std::uint32_t height, std::optional<std::uint32_t> max_dimension);

// Triangle-filter resample of RGBA8 pixels, each channel on its own.
std::vector<std::uint8_t> resample_rgba(std::span<std::uint8_t const> rgba, ImageSize from, ImageSize to);

// An RGBA8 PNG at the encoder's fast level with adaptive row filters; a failure carries the encoder's text.
std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgba(std::span<std::uint8_t const> rgba, ImageSize size);

// Standard alphabet, padded with "=".
std::string base64_encode(std::span<std::uint8_t const> bytes);

// "s-N" from the counter the window listings share.
std::string next_state_id(StateIdCounter& state_ids);

// {target, capture, warnings[, axTargets]} for the window numbered `window_number` in `tables`.
HelperResult<Json> capture_window_png(Desktop& desktop, StateIdCounter& state_ids, ReferenceTables& tables, std::uint64_t window_number,
                                      bool include_elements, std::optional<std::uint32_t> max_dimension);

}  // namespace pf
