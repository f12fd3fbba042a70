// A look with image of a 1920x1080 window against XGetImage of the same window plus the libpng encoding of its
// pixels alone, both in one run. Run by hand under an X server large enough for the window:
//   PANEFERRY_XVFB_SCREEN=1920x1080x24 dbus-run-session -- sh paneferry/tests/gui/with-xvfb.sh \
//     build/dev/paneferry/tests/bench_paneferry_capture
#include "capture.h"
#include "helper.h"
#include "look.h"
#include "roots.h"
#include "x11_desktop.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Paints a full-size window with repeatable content, then times two ways of turning it into a PNG:
// the helper's look, and a plain XGetImage followed by the encoder. The two alternate over nine
// rounds, so both meet similar load, and the medians and their ratio are printed. A look made
// before the rounds checks that the image comes at full width and stays out of the timings.
constexpr int kBenchWidth = 1920;
constexpr int kBenchHeight = 1080;

// Something like an application's content: panels, bars of text-sized strokes, a few lines of text.
void paint_busy_window(Display* display, Window window) {
  GC gc = XCreateGC(display, window, 0, nullptr);
  // The fixed seed gives the same picture on every run, so PNG sizes and times can be compared;
  // the unsigned arithmetic wraps on overflow by definition.
  unsigned int seed = 12345;
  auto const next = [&seed] { return seed = seed * 1103515245U + 12345U; };
  XSetForeground(display, gc, 0xF4F4F4);
  XFillRectangle(display, window, gc, 0, 0, kBenchWidth, kBenchHeight);
  for (int panel = 0; panel < 40; ++panel) {
    XSetForeground(display, gc, next() & 0xFFFFFF);
    XFillRectangle(display, window, gc, static_cast<int>(next() % kBenchWidth), static_cast<int>(next() % kBenchHeight),
                   40 + next() % 400, 20 + next() % 200);
  }
  XSetForeground(display, gc, 0x202020);
  for (int line = 0; line < 60; ++line) {
    int const y = 20 + line * 17;
    // Strokes are 2 to 7 pixels wide and start 7 to 46 pixels apart, so neighbours in a line may
    // touch but never overlap. The last line starts at y = 20 + 59 * 17 = 1023 and its strokes end
    // at 1032, inside the 1080 rows.
    for (int x = 10; x < kBenchWidth - 60; x += 7 + static_cast<int>(next() % 40)) {
      XFillRectangle(display, window, gc, x, y, 2 + next() % 6, 9);
    }
    std::string const text = fmt::format("Line {} of the bench window's text, with numbers {}", line, next() % 100000);
    XDrawString(display, window, gc, 1200, y + 9, text.data(), static_cast<int>(text.size()));
  }
  XFreeGC(display, gc);
  // Waits until the server has processed the drawing, so that no painting is left to run inside
  // the first look.
  XSync(display, False);
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  // Needs at least one value. Nine rounds give index 4, the true middle; an even count would give
  // the upper of the two middle values.
  return values[values.size() / 2];
}

double since_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  pf::prepare_x11_threads();
  pf::X11Desktop desktop;  // redirects the top-levels before the bench window exists
  pf::HelperContext context(desktop);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr || DisplayWidth(display, DefaultScreen(display)) < kBenchWidth ||
      DisplayHeight(display, DefaultScreen(display)) < kBenchHeight) {
    fmt::print(stderr, "needs an X screen of at least {}x{}\n", kBenchWidth, kBenchHeight);
    return 1;
  }
  XSetWindowAttributes attributes{};
  // Keeps a window manager from moving, resizing or framing the window, which must stay at exactly
  // the size the bench reads.
  attributes.override_redirect = True;
  Window const window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, kBenchWidth, kBenchHeight, 0, CopyFromParent,
                                      InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
  XMapRaised(display, window);
  XSync(display, False);
  std::this_thread::sleep_for(200ms);
  paint_busy_window(display, window);

  pf::Json const args{{"windowId", static_cast<std::int64_t>(window)}};
  pf::Json const first = pf::run_look(context, args).value_or(pf::Json{});
  // A failed look has become an empty object, so the contains test must come first: indexing a
  // const object with a missing key is not allowed.
  if (!first.contains("image") || first["image"]["width"] != kBenchWidth) {
    fmt::print(stderr, "the look answered no full-size image: {}\n", first.dump().substr(0, 300));
    return 1;
  }
  std::vector<double> looks;
  std::vector<double> bare;
  std::size_t png_bytes = 0;
  for (int round = 0; round < 9; ++round) {
    auto start = std::chrono::steady_clock::now();
    auto const look = pf::run_look(context, args);
    looks.push_back(since_ms(start));
    if (!look) {
      return 1;
    }
    start = std::chrono::steady_clock::now();
    XImage* image = XGetImage(display, window, 0, 0, kBenchWidth, kBenchHeight, AllPlanes, ZPixmap);
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kBenchWidth) * kBenchHeight * 4);
    for (int y = 0; y < kBenchHeight; ++y) {
      // Copied row by row because bytes_per_line may exceed the 1920 * 4 = 7680 bytes of pixels in
      // a row.
      std::memcpy(rgba.data() + static_cast<std::size_t>(y) * kBenchWidth * 4, image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line,
                  static_cast<std::size_t>(kBenchWidth) * 4);
    }
    XDestroyImage(image);
    auto const png = pf::encode_png_rgba(rgba, pf::ImageSize{kBenchWidth, kBenchHeight});
    bare.push_back(since_ms(start));
    png_bytes = png ? png->size() : 0;
  }
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  fmt::print("png {} bytes\nlook with image median {:.1f} ms, XGetImage + libpng median {:.1f} ms, ratio {:.2f}\n", png_bytes,
             median(looks), median(bare), median(looks) / median(bare));
  return 0;
}
