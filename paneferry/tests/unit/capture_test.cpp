// The window capture on simulated pictures: size rule, fallback to the screen, warnings and errors, and the
// PNG read back.
#include "capture.h"
#include "observation_helpers.h"
#include "sim_desktop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace pf {
namespace {

using testing_support::decode_png_base64;

// Checks window capture from its parts upwards: first the size rule, the content test, the
// resampler, the size bound and Base64 on their own, then whole captures whose PNG is decoded
// again. The fixture holds the desktop, the state id counter and the reference table. Its show
// puts up one window and registers it, and its capture asks for reference 1, so show has to come
// first. Tests adjust a SimWindow and show it again, since the desktop is given a copy.
SimWindow capture_window(WindowHandle id, std::int32_t width, std::int32_t height) {
  return sim_window_from_json(Json{{"id", id}, {"pid", 7}, {"bounds", {{"x", 30}, {"y", 40}, {"width", width}, {"height", height}}}});
}

struct CaptureTest : testing::Test {
  SimDesktop desktop;
  // Starts at 0, so the first successful capture is s-0, and a value still at 0 proves that no id
  // was taken.
  StateIdCounter state_ids{0};
  ReferenceTables tables = new_reference_tables();

  // Replaces whatever was on the desktop. The tests show handle 0x10 again and again, and it has
  // to keep its number, as capture always asks for 1.
  void show(SimWindow window) {
    desktop.set_windows({window});
    (void)window_number_for_handle(tables, window.handle);  // @w1
  }
  HelperResult<Json> capture(std::optional<std::uint32_t> max_dimension = std::nullopt, bool elements = false) {
    return capture_window_png(desktop, state_ids, tables, 1, elements, max_dimension);
  }
};

// The longer side is brought down to the maximum and the other follows in proportion: 1600x900 at
// 800 is halved to 800x450. A maximum that is absent, zero or larger than the picture leaves the
// size alone, so nothing is ever enlarged.
TEST(CaptureImage, SizeRuleRoundsHalvesAwayFromZeroAndKeepsEverySideAtLeastOne) {
  struct Case {
    std::uint32_t w, h;
    std::optional<std::uint32_t> max;
    ImageSize expected;
  };
  for (Case const& c : std::vector<Case>{
           {1600, 900, 800, {800, 450}},
           {1600, 900, 1600, {1600, 900}},
           {1600, 900, 2000, {1600, 900}},
           {1600, 900, 0, {1600, 900}},
           {1600, 900, std::nullopt, {1600, 900}},
           {3, 1000, 100, {1, 100}},      // 0.3 rounds to 0, raised to 1
           {5, 1000, 100, {1, 100}},      // 0.5 rounds away from zero
           {15, 1000, 100, {2, 100}},     // 1.5 likewise
           {1000, 25, 100, {100, 3}},     // 2.5 -> 3
       }) {
    EXPECT_EQ(scaled_image_size(c.w, c.h, c.max), c.expected) << c.w << "x" << c.h << " at " << c.max.value_or(0);
  }
}

TEST(CaptureImage, ContentTestSamplesEvery97thPixelAndIgnoresTheFourthByte) {
  // With 200 pixels the samples are 0, 97 and 194. A byte has to be above 7 to count, so this
  // picture is still black.
  std::vector<std::uint8_t> pixels(200 * 4, 7);  // every colour byte at the threshold: black
  EXPECT_FALSE(has_visible_content(pixels));
  // Pixel 96 is bright but lies just before the sample at 97.
  pixels[96 * 4] = 200;  // not sampled
  pixels[3] = 255;       // the fourth byte of pixel 0
  EXPECT_FALSE(has_visible_content(pixels));
  // Pixel 194 is the last sample, twice 97. Red is at offset 2 because the bytes run blue, green,
  // red, and 8 is the lowest value that counts.
  pixels[194 * 4 + 2] = 8;  // red of a sampled pixel
  EXPECT_TRUE(has_visible_content(pixels));
}

TEST(CaptureImage, ResamplingKeepsAUniformPictureUniformAtRatiosWhoseWeightsRoundBadly) {
  // 3840 to 3000 and 20000 to 16384 once tripped the resampler's own check on its weights and aborted.
  for (ImageSize const from : {ImageSize{3840, 2}, ImageSize{20000, 1}, ImageSize{7, 5}}) {
    // The three targets are 3000x2, 16384x1 and 3x2, so the short sides stay at one or two pixels
    // while the long side gets the awkward ratio.
    ImageSize const to = scaled_image_size(from.width, from.height, from.width == 7 ? 3 : from.width == 3840 ? 3000 : 16384);
    // Every byte has the same value, so any weighted average must give 0x64 back. Weights that add
    // up to slightly less than one would show as 0x63.
    std::vector<std::uint8_t> const pixels(static_cast<std::size_t>(from.width) * from.height * 4, 0x64);
    std::vector<std::uint8_t> const out = resample_rgba(pixels, from, to);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(to.width) * to.height * 4);
    EXPECT_TRUE(std::ranges::all_of(out, [](std::uint8_t b) { return b == 0x64; })) << from.width << "x" << from.height;
  }
}

// At four bytes a pixel, 8192x8192 is exactly 256 MiB and passes; one more row is refused.
// 32767x2048 stays 8192 bytes below that, so it tests the side limit alone, as do the two pictures
// that are 32768 long but only one pixel wide.
TEST(CaptureImage, PicturesBeyondASideOrTheByteBoundAreRefused) {
  struct Case {
    std::int32_t w, h;
    bool refused;
  };
  for (Case const& c : std::vector<Case>{
           {32767, 2048, false},  // the longest side, just under the bytes
           {32768, 1, true},
           {1, 32768, true},
           {8192, 8192, false},   // the bytes exactly
           {8192, 8193, true},
           {32767, 32767, true},  // 4 GiB: neither would hold
       }) {
    auto const refusal = capture_size_refusal(c.w, c.h);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.w << "x" << c.h;
    if (refusal) {
      // Only the start is compared, enough to show that the message gives the window's own size.
      EXPECT_TRUE(refusal->starts_with(fmt::format("Window too large to capture: {}x{} pixels", c.w, c.h))) << *refusal;
    }
  }
}

// One byte left over gives two padding signs, two give one, and none gives none. The last input
// splits into the values 62, 63, 62, 63, which checks the two signs that differ in the URL form of
// Base64.
TEST(CaptureImage, Base64IsTheStandardPaddedForm) {
  auto const encode = [](std::string const& text) {
    return base64_encode(std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size()));
  };
  EXPECT_EQ(encode(""), "");
  EXPECT_EQ(encode("f"), "Zg==");
  EXPECT_EQ(encode("fo"), "Zm8=");
  EXPECT_EQ(encode("foo"), "Zm9v");
  EXPECT_EQ(encode("foob"), "Zm9vYg==");
  EXPECT_EQ(encode("\xfb\xff\xbf"), "+/+/");
}

TEST_F(CaptureTest, ScalesToTheMaximumDimensionAndWritesOpaqueRgb) {
  struct Case {
    std::optional<std::uint32_t> max;
    std::uint32_t width, height;
  };
  // The maximum below, equal to and above the longer side; the last two both leave 1600x900.
  for (Case const& c : std::vector<Case>{{800, 800, 450}, {1600, 1600, 900}, {2000, 1600, 900}}) {
    show(capture_window(0x10, 1600, 900));
    auto const result = capture(c.max);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    Json const& shot = (*result)["capture"];
    EXPECT_EQ(shot["width"], c.width);
    EXPECT_EQ(shot["height"], c.height);
    EXPECT_EQ(shot["x"], 30);
    EXPECT_EQ(shot["y"], 40);
    EXPECT_EQ(shot["imageFormat"], "png");
    auto const png = decode_png_base64(shot["imageBase64"].get<std::string>());
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png->width, c.width);
    EXPECT_EQ(png->height, c.height);
    // The window paints blue 0x40, green 0x80, red 0xC0 with a zero fourth byte.
    for (std::size_t i = 0; i < png->rgba.size(); i += 4) {
      ASSERT_EQ(png->rgba[i], 0xC0) << i;
      ASSERT_EQ(png->rgba[i + 1], 0x80) << i;
      ASSERT_EQ(png->rgba[i + 2], 0x40) << i;
      ASSERT_EQ(png->rgba[i + 3], 0xFF) << i;
    }
  }
  // The counter covers all three captures above, none of which may fall back to the screen.
  EXPECT_EQ(desktop.screen_reads(), 0);  // a painted picture is kept
}

// A third of a pixel would round to a width of zero, which PNG does not allow.
TEST_F(CaptureTest, AThinWindowKeepsOnePixelOfWidth) {
  show(capture_window(0x10, 3, 1000));
  auto const result = capture(100);
  ASSERT_TRUE(result.has_value());
  auto const png = decode_png_base64((*result)["capture"]["imageBase64"].get<std::string>());
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->width, 1U);
  EXPECT_EQ(png->height, 100U);
}

TEST_F(CaptureTest, ABlackOrMissingPrintIsReplacedByTheScreenArea) {
  // Two reasons for the fallback: a picture whose colour bytes are all at the threshold of 7, and
  // no picture at all.
  for (auto const print : {std::optional<std::array<std::uint8_t, 4>>{{7, 7, 7, 255}}, std::optional<std::array<std::uint8_t, 4>>{}}) {
    SimWindow window = capture_window(0x10, 40, 30);
    window.picture = print;
    show(window);
    // Blue comes first here too, so 0xFF in third place is red and has to be read back as the
    // first byte. The fallback shows whatever is on the screen there, even if it is another
    // window.
    desktop.set_screen_picture(std::array<std::uint8_t, 4>{0x00, 0x00, 0xFF, 0x00});  // a red window covering it
    auto const result = capture();
    ASSERT_TRUE(result.has_value());
    auto const png = decode_png_base64((*result)["capture"]["imageBase64"].get<std::string>());
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ((std::vector<std::uint8_t>(png->rgba.begin(), png->rgba.begin() + 4)), (std::vector<std::uint8_t>{0xFF, 0, 0, 0xFF}));
  }
  // One read for each of the two cases.
  EXPECT_EQ(desktop.screen_reads(), 2);
}

TEST_F(CaptureTest, ABlackPrintIsKeptWhenTheScreenCannotBeReadAndNoPictureAtAllFails) {
  SimWindow window = capture_window(0x10, 40, 30);
  window.picture = std::array<std::uint8_t, 4>{0, 0, 0, 0};
  show(window);
  // With the screen unreadable as well, the black print is the only picture left, and it is
  // returned instead of an error.
  desktop.set_screen_picture(std::nullopt);
  auto const black = capture();
  ASSERT_TRUE(black.has_value());
  auto const png = decode_png_base64((*black)["capture"]["imageBase64"].get<std::string>());
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ((std::vector<std::uint8_t>(png->rgba.begin(), png->rgba.begin() + 4)), (std::vector<std::uint8_t>{0, 0, 0, 0xFF}));

  // Now neither source gives a picture, so the capture fails. The changed window has to be shown
  // again to take effect.
  window.picture = std::nullopt;
  show(window);
  EXPECT_EQ(capture().error(), (HelperError{"GetDIBits failed to retrieve bitmap data", HelperErrorCode::capture_failed}));
}

TEST_F(CaptureTest, ZeroSizedWindowsAnswerNoImageAndStillTakeAStateId) {
  show(capture_window(0x10, 0, 300));
  auto const first = capture();
  ASSERT_TRUE(first.has_value());
  // Still a success: position, size and state id are filled in, and only the image is null.
  EXPECT_EQ(*first, (Json{{"target", "@w1"},
                          {"warnings", {"zero_sized_window"}},
                          {"capture",
                           {{"stateId", "s-0"}, {"x", 30}, {"y", 40}, {"width", 0}, {"height", 0}, {"imageFormat", "png"},
                            {"imageBase64", nullptr}}}}));
  // The size is judged before the window is asked to print, so an empty window costs no attempt.
  EXPECT_EQ(desktop.print_calls(), 0);
  show(capture_window(0x10, 10, 10));
  // The next capture gets s-1, which shows that the one without an image used up s-0.
  EXPECT_EQ((*capture())["capture"]["stateId"], "s-1");
}

TEST_F(CaptureTest, MinimizedWindowsAreCapturedWithAWarningFirst) {
  SimWindow window = capture_window(0x10, 0, 0);
  window.facts.minimized = true;
  show(window);
  // Both conditions hold at once, and the comparison fixes their order in the list.
  EXPECT_EQ((*capture())["warnings"], Json({"window_minimized", "zero_sized_window"}));
  // Being minimized does not stop the capture; with a rectangle that is not empty, the picture is
  // taken and only the first warning remains.
  window.facts.bounds = WindowBounds{0, 0, 160, 24};  // the iconic rectangle
  show(window);
  auto const result = capture();
  EXPECT_EQ((*result)["warnings"], Json({"window_minimized"}));
  EXPECT_TRUE((*result)["capture"]["imageBase64"].is_string());
}

TEST_F(CaptureTest, UnknownReferencesAndUnreadableRectanglesFail) {
  show(capture_window(0x10, 10, 10));
  // Only number 1 was handed out by show, so 9 has no window behind it.
  EXPECT_EQ(capture_window_png(desktop, state_ids, tables, 9, false, std::nullopt).error(),
            (HelperError{"Window ref '@w9' not found", HelperErrorCode::target_not_found}));
  SimWindow window = capture_window(0x10, 10, 10);
  window.rect_readable = false;
  show(window);
  EXPECT_EQ(capture().error(), (HelperError{"Failed to get window bounds", HelperErrorCode::capture_failed}));
  // Covers both failures above.
  EXPECT_EQ(state_ids.load(), 0U);  // a failed capture takes no state id
}

// Each side of 20000 is within the side limit, but the picture would need 1.6 billion bytes, so
// the byte bound refuses it. The maximum of 800 does not help, because the window's full size is
// what counts: that picture has to be read before it can be scaled.
TEST_F(CaptureTest, AWindowTooLargeIsRefusedBeforeItsPictureIsRead) {
  show(capture_window(0x10, 20000, 20000));
  auto const result = capture(800);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, HelperErrorCode::capture_failed);
  EXPECT_EQ(result.error().message, *capture_size_refusal(20000, 20000));
  // No print and no screen read: the refusal comes before any memory is needed for pixels.
  EXPECT_EQ(desktop.print_calls(), 0);
  EXPECT_EQ(desktop.screen_reads(), 0);
  EXPECT_EQ(state_ids.load(), 0U);
}

TEST_F(CaptureTest, ElementsAreAttachedOnlyWhenAskedAndFound) {
  show(capture_window(0x10, 100, 80));
  // Elements that cannot be had do not fail the capture; the field is simply left out.
  EXPECT_FALSE(capture(std::nullopt, true)->contains("axTargets"));  // no tree: a warning on stderr only
  std::vector<SimElement> tree(2);
  tree[0].runtime_id = std::vector<std::int32_t>{7, 0};
  // The root's rectangle is in screen coordinates and matches the window: 100x80 from (30, 40)
  // ends at (130, 120).
  tree[0].rect = ElementRect{30, 40, 130, 120};
  tree[1].parent = 0;
  tree[1].runtime_id = std::vector<std::int32_t>{7, 1};
  desktop.set_element_tree(0x10, tree);
  // Numbering goes on from the table's counter and not from 1: the two elements take 5 and 6,
  // which leaves 7 as the next.
  tables.nextElementNumber = 5;
  auto const with = capture(std::nullopt, true);
  ASSERT_EQ((*with)["axTargets"].size(), 2U);
  EXPECT_EQ((*with)["axTargets"][0]["ref"], "@e5");
  EXPECT_EQ(tables.nextElementNumber, 7U);
  // The tree is still there, so the missing field now comes from the request alone.
  EXPECT_FALSE(capture(std::nullopt, false)->contains("axTargets"));
}

}  // namespace
}  // namespace pf
