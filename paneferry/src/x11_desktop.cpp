#include "x11_desktop.h"

#include "text.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace pf {
namespace {

constexpr std::size_t kTitleUnits = 512;
constexpr std::size_t kClassUnits = 256;
constexpr long kMaxPropertyLongs = 1 << 16;  // 256 KiB of property data: far above any real title or list
constexpr long kIconicState = 3;

// The last X error of this thread; the handler only records it, since a window may vanish at any moment.
thread_local int last_error_code = 0;
thread_local std::string last_error_text;

// The window a `VanishWatch` of this thread watches, and whether the server has since answered, on that
// connection, that the window does not exist.
thread_local Display* watched_display = nullptr;
thread_local Window watched_window = 0;
thread_local bool watched_window_vanished = false;

int record_x_error(Display* display, XErrorEvent* event) {
  last_error_code = event->error_code;
  std::array<char, 256> text{};
  XGetErrorText(display, event->error_code, text.data(), static_cast<int>(text.size()));
  last_error_text = text.data();
  if (watched_window != 0 && display == watched_display && event->resourceid == watched_window &&
      (event->error_code == BadWindow || event->error_code == BadDrawable)) {
    watched_window_vanished = true;
  }
  return 0;
}

// Watches the reads of one window on this thread's connection while it lives. The server answers each request
// on its own: a window destroyed between two of them answers the first and fails the rest, and what the first
// said would pass for the whole window. One watch at a time per thread.
class VanishWatch {
 public:
  VanishWatch(Display* display, Window window) {
    watched_display = display;
    watched_window = window;
    watched_window_vanished = false;
  }
  ~VanishWatch() {
    watched_display = nullptr;
    watched_window = 0;
    watched_window_vanished = false;
  }
  VanishWatch(VanishWatch const&) = delete;
  VanishWatch& operator=(VanishWatch const&) = delete;

  // Whether a read since the watch began found the window gone.
  bool vanished() const { return watched_window_vanished; }
};

enum AtomIndex : std::size_t {
  kSupportingWmCheck, kClientListStacking, kWmName, kUtf8String, kWmPid, kWmState, kWmStateHidden, kWmStateModal,
  kWmWindowType, kTypeMenu, kTypeDropdownMenu, kTypePopupMenu, kTypeDialog, kActiveWindow, kIcccmWmState, kGtkFrameExtents,
  kAtomCount
};
constexpr std::array<char const*, kAtomCount> kAtomNames = {
    "_NET_SUPPORTING_WM_CHECK", "_NET_CLIENT_LIST_STACKING", "_NET_WM_NAME", "UTF8_STRING", "_NET_WM_PID", "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_MODAL", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_ACTIVE_WINDOW", "WM_STATE", "_GTK_FRAME_EXTENTS",
};

// A busy X server sometimes refuses a connection for a moment (a full listen queue, a reset): try a few times.
Display* open_display() {
  constexpr int kAttempts = 5;
  constexpr std::chrono::milliseconds kPause{40};
  for (int attempt = 1;; ++attempt) {
    if (Display* display = XOpenDisplay(nullptr)) {
      return display;
    }
    if (attempt == kAttempts) {
      return nullptr;
    }
    std::this_thread::sleep_for(kPause);
  }
}

struct Connection {
  Display* display = nullptr;
  Window root = 0;
  std::array<Atom, kAtomCount> atoms{};

  bool open() {
    display = open_display();
    if (display == nullptr) {
      return false;
    }
    root = DefaultRootWindow(display);
    XInternAtoms(display, const_cast<char**>(kAtomNames.data()), static_cast<int>(kAtomNames.size()), False, atoms.data());
    return true;
  }
  ~Connection() {
    if (display != nullptr) {
      XCloseDisplay(display);
    }
  }
  Atom atom(AtomIndex index) const { return atoms[index]; }
};

// This thread's connection, or null when the display cannot be reached (tried again on the next call).
Connection* connection() {
  thread_local Connection own;
  if (own.display == nullptr && !own.open()) {
    return nullptr;
  }
  return &own;
}

struct XFreeDeleter {
  void operator()(void* data) const {
    if (data != nullptr) {
      XFree(data);
    }
  }
};

struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  std::unique_ptr<unsigned char, XFreeDeleter> data;
};

std::optional<Property> read_property(Connection& c, Window window, Atom name, Atom type) {
  Property p;
  unsigned long bytes_after = 0;
  unsigned char* data = nullptr;
  last_error_code = 0;
  int const status = XGetWindowProperty(c.display, window, name, 0, kMaxPropertyLongs, False, type, &p.type, &p.format,
                                        &p.count, &bytes_after, &data);
  p.data.reset(data);
  if (status != Success || last_error_code != 0 || p.type == None || data == nullptr) {
    return std::nullopt;
  }
  return p;
}

// The values of a format-32 property, none when it is not set; Xlib hands them over as longs.
std::optional<std::vector<unsigned long>> read_longs(Connection& c, Window window, Atom name, Atom type) {
  auto p = read_property(c, window, name, type);
  if (!p || p->format != 32) {
    return std::nullopt;
  }
  auto const* values = reinterpret_cast<unsigned long const*>(p->data.get());
  return std::vector<unsigned long>(values, values + p->count);
}

std::vector<unsigned long> property_longs(Connection& c, Window window, Atom name, Atom type) {
  return read_longs(c, window, name, type).value_or(std::vector<unsigned long>{});
}

std::optional<std::string> property_text(Connection& c, Window window, Atom name, Atom type) {
  auto p = read_property(c, window, name, type);
  if (!p || p->format != 8) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<char const*>(p->data.get()), p->count);
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char const c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string window_title(Connection& c, Window window) {
  if (auto name = property_text(c, window, c.atom(kWmName), c.atom(kUtf8String))) {
    return *name;
  }
  XTextProperty property{};
  if (XGetWMName(c.display, window, &property) == 0 || property.value == nullptr) {
    return {};
  }
  std::unique_ptr<unsigned char, XFreeDeleter> owned(property.value);
  std::string_view const raw(reinterpret_cast<char const*>(property.value), property.nitems);
  if (property.encoding == XA_STRING) {
    return latin1_to_utf8(raw);
  }
  if (property.encoding == c.atom(kUtf8String)) {
    return std::string(raw);
  }
  char** list = nullptr;
  int count = 0;
  std::string title;
  if (Xutf8TextPropertyToTextList(c.display, &property, &list, &count) >= Success && list != nullptr) {
    if (count > 0 && list[0] != nullptr) {
      title = list[0];
    }
    XFreeStringList(list);
  }
  return title;
}

bool has_atom(std::vector<unsigned long> const& values, Atom atom) { return std::find(values.begin(), values.end(), atom) != values.end(); }

bool supports_ewmh(Connection& c) {
  auto const check = property_longs(c, c.root, c.atom(kSupportingWmCheck), XA_WINDOW);
  if (check.empty() || check[0] == 0) {
    return false;
  }
  auto const self = property_longs(c, check[0], c.atom(kSupportingWmCheck), XA_WINDOW);
  return !self.empty() && self[0] == check[0];
}

// The child of the root that holds `window`: the window itself without a window manager, its frame with one.
Window top_level_ancestor(Connection& c, Window window) {
  Window current = window;
  for (int depth = 0; depth < 64; ++depth) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    last_error_code = 0;
    if (XQueryTree(c.display, current, &root, &parent, &children, &count) == 0 || last_error_code != 0) {
      return current;
    }
    XFree(children);
    if (parent == 0 || parent == root) {
      return current;
    }
    current = parent;
  }
  return current;
}

double xft_dpi(Display* display) {
  char const* resources = XResourceManagerString(display);
  if (resources == nullptr) {
    return 0;
  }
  std::string_view text(resources);
  while (!text.empty()) {
    auto const end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.starts_with("Xft.dpi:")) {
      line.remove_prefix(8);
      double const dpi = std::atof(std::string(trim_unicode_whitespace(line)).c_str());
      return dpi > 0 ? dpi : 0;
    }
  }
  return 0;
}

// The pixels per inch of the monitor that shows most of `bounds`, rounded to a quarter of 96.
double monitor_dpi(Connection& c, WindowBounds const& bounds) {
  int event_base = 0;
  int error_base = 0;
  if (!XRRQueryExtension(c.display, &event_base, &error_base)) {
    return 0;
  }
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(c.display, c.root, True, &count);
  if (monitors == nullptr) {
    return 0;
  }
  long best_area = -1;
  double dpi = 0;
  for (int i = 0; i < count; ++i) {
    XRRMonitorInfo const& m = monitors[i];
    long const w = std::max(0L, std::min<long>(bounds.x + bounds.width, m.x + m.width) - std::max<long>(bounds.x, m.x));
    long const h = std::max(0L, std::min<long>(bounds.y + bounds.height, m.y + m.height) - std::max<long>(bounds.y, m.y));
    if (w * h > best_area) {
      best_area = w * h;
      dpi = m.mwidth > 0 ? m.width * 25.4 / m.mwidth : 0;
    }
  }
  XRRFreeMonitors(monitors);
  if (dpi <= 0) {
    return 0;
  }
  return std::round(dpi / 96.0 * 4.0) / 4.0 * 96.0;
}

std::string image_name_of(std::uint32_t pid) {
  if (pid == 0) {
    return {};
  }
  std::error_code error;
  auto const target = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), error);
  if (error) {
    return {};
  }
  std::string name = target.filename().string();
  return to_valid_utf8(name.empty() ? target.string() : name);
}

// One channel of a pixel under its visual's mask, widened or narrowed to 8 bits.
std::uint8_t capture_pixel_channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) {
    return 0;
  }
  int const shift = std::countr_zero(mask);
  int const bits = std::popcount(mask);
  unsigned long const value = (pixel & mask) >> shift;
  unsigned long const top = (1UL << bits) - 1;
  return static_cast<std::uint8_t>(value * 255 / top);
}

// Copies `w` x `h` pixels of `image` to blue-green-red-padding rows at `out`.
void capture_copy_image_pixels(XImage* image, Visual const* visual, int w, int h, std::uint8_t* out, std::size_t out_stride) {
  // An image of a pixmap carries no colour masks (a pixmap has no visual): they are its window's.
  if (image->red_mask == 0 && image->green_mask == 0 && image->blue_mask == 0 && visual != nullptr) {
    image->red_mask = visual->red_mask;
    image->green_mask = visual->green_mask;
    image->blue_mask = visual->blue_mask;
  }
  bool const native = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xFF0000 &&
                      image->green_mask == 0xFF00 && image->blue_mask == 0xFF;
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = out + static_cast<std::size_t>(y) * out_stride;
    if (native) {
      std::memcpy(row, image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line, static_cast<std::size_t>(w) * 4);
      continue;
    }
    for (int x = 0; x < w; ++x) {
      unsigned long const pixel = XGetPixel(image, x, y);
      row[x * 4] = capture_pixel_channel(pixel, image->blue_mask);
      row[x * 4 + 1] = capture_pixel_channel(pixel, image->green_mask);
      row[x * 4 + 2] = capture_pixel_channel(pixel, image->red_mask);
      row[x * 4 + 3] = 0;
    }
  }
}

bool capture_server_has_shm(Connection& c) {
  thread_local int known = -1;  // one connection per thread, so one answer per thread
  if (known < 0) {
    known = XShmQueryExtension(c.display) ? 1 : 0;
  }
  return known == 1;
}

// The area (x, y, w, h) of `drawable` into `out` through a shared memory segment; false when the server could
// not fill it (a remote display, or the area outside the drawable).
bool capture_read_area_shm(Connection& c, Drawable drawable, Visual* visual, int depth, int x, int y, int w, int h, std::uint8_t* out,
                   std::size_t out_stride) {
  XShmSegmentInfo info{};
  XImage* image = XShmCreateImage(c.display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &info, static_cast<unsigned>(w),
                                  static_cast<unsigned>(h));
  if (image == nullptr) {
    return false;
  }
  info.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(image->height), IPC_CREAT | 0600);
  if (info.shmid < 0) {
    XDestroyImage(image);
    return false;
  }
  info.shmaddr = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  shmctl(info.shmid, IPC_RMID, nullptr);  // freed once the server and we have both let go
  if (info.shmaddr == reinterpret_cast<char*>(-1)) {
    XDestroyImage(image);
    return false;
  }
  image->data = info.shmaddr;
  info.readOnly = False;
  last_error_code = 0;
  bool ok = XShmAttach(c.display, &info) != 0;
  XSync(c.display, False);
  ok = ok && last_error_code == 0;
  if (ok) {
    ok = XShmGetImage(c.display, drawable, image, x, y, AllPlanes) != 0;
    XSync(c.display, False);
    ok = ok && last_error_code == 0;
    if (ok) {
      capture_copy_image_pixels(image, visual, w, h, out, out_stride);
    }
    XShmDetach(c.display, &info);
    XSync(c.display, False);
  }
  shmdt(info.shmaddr);
  image->data = nullptr;
  XDestroyImage(image);
  return ok;
}

bool capture_read_area(Connection& c, Drawable drawable, Visual* visual, int depth, int x, int y, int w, int h, std::uint8_t* out,
               std::size_t out_stride) {
  if (capture_server_has_shm(c) && capture_read_area_shm(c, drawable, visual, depth, x, y, w, h, out, out_stride)) {
    return true;
  }
  last_error_code = 0;
  XImage* image = XGetImage(c.display, drawable, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (image == nullptr || last_error_code != 0) {
    if (image != nullptr) {
      XDestroyImage(image);
    }
    return false;
  }
  capture_copy_image_pixels(image, visual, w, h, out, out_stride);
  XDestroyImage(image);
  return true;
}

// The window inside the top-level `top` that its client draws in: the one carrying WM_STATE inside a window
// manager's frame, else `top` itself (no window manager, or a window of no client, an override-redirect one).
Window painting_window(Display* display, Window top, Atom wm_state) {
  constexpr int kFrameDepth = 4;
  std::vector<Window> level{top};
  for (int depth = 0; depth < kFrameDepth && !level.empty(); ++depth) {
    std::vector<Window> next;
    for (Window const window : level) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0;
      unsigned long after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, window, wm_state, 0, 0, False, AnyPropertyType, &type, &format, &count, &after, &data) == Success) {
        XFree(data);
        if (type != None) {
          return window;
        }
      }
      Window root = 0;
      Window parent = 0;
      Window* children = nullptr;
      unsigned int child_count = 0;
      if (XQueryTree(display, window, &root, &parent, &children, &child_count) != 0) {
        next.insert(next.end(), children, children + child_count);
        XFree(children);
      }
    }
    level = std::move(next);
  }
  return top;
}

PixelBuffer capture_blank_picture(WindowBounds const& rect) {
  return PixelBuffer{rect.width, rect.height,
                     std::vector<std::uint8_t>(static_cast<std::size_t>(rect.width) * static_cast<std::size_t>(rect.height) * 4, 0)};
}

}  // namespace

void prepare_x11_threads() {
  XInitThreads();
  XSetErrorHandler(record_x_error);
}

X11Desktop::X11Desktop() : elements_(std::make_unique<AtspiElements>()) {
  Display* probe = open_display();
  display_available_ = probe != nullptr;
  if (probe != nullptr) {
    XCloseDisplay(probe);
  }
  // Every top-level paints into a picture of its own (automatic redirection: the server still draws the
  // screen), which a capture reads whole even where other windows cover it. The redirection lasts as long as
  // this connection.
  redirect_display_ = display_available_ ? open_display() : nullptr;
  if (redirect_display_ != nullptr) {
    Display* const d = redirect_display_;
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 2;
    if (XCompositeQueryExtension(d, &event_base, &error_base) && XCompositeQueryVersion(d, &major, &minor) && (major > 0 || minor >= 2)) {
      Window const root = DefaultRootWindow(d);
      int damage_major = 1;
      int damage_minor = 1;
      bool const damage = XDamageQueryExtension(d, &damage_event_base_, &error_base) && XDamageQueryVersion(d, &damage_major, &damage_minor);
      Atom const wm_state = XInternAtom(d, "WM_STATE", False);
      // The picture of a window mapped already starts as a copy of what the screen shows over it, a window
      // covering it included, wherever the window has no background of its own to fill it with; the
      // redirection exposes the window again, and the picture is the window's own once its client has painted.
      // A Damage object on each client tells when that is. They are made before the redirection and under a
      // grab of the server: no client draws in between, and what the server paints itself in the redirection
      // (backgrounds) counts as painted.
      XGrabServer(d);
      if (damage) {
        Window unused_root = 0;
        Window unused_parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(d, root, &unused_root, &unused_parent, &children, &count) != 0) {
          for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(d, children[i], &attributes) == 0 || attributes.map_state != IsViewable ||
                attributes.c_class != InputOutput) {
              continue;
            }
            Window const client = painting_window(d, children[i], wm_state);
            // Its destruction or reparenting ends the watch: the damage then reports on no picture of ours.
            XSelectInput(d, client, StructureNotifyMask);
            unpainted_[children[i]] = Unpainted{client, XDamageCreate(d, client, XDamageReportNonEmpty), false};
          }
          XFree(children);
        }
      }
      XCompositeRedirectSubwindows(d, root, CompositeRedirectAutomatic);
      XUngrabServer(d);
      XSync(d, False);
      composite_ = true;
    }
  }
}

void X11Desktop::read_paint_events() {
  Display* const d = redirect_display_;
  auto const forget = [&](Window client, bool destroyed) {
    for (auto it = unpainted_.begin(); it != unpainted_.end(); ++it) {
      if (it->second.client == client) {
        if (!destroyed) {
          XDamageDestroy(d, it->second.damage);
          XSelectInput(d, client, NoEventMask);
        }
        unpainted_.erase(it);
        return;
      }
    }
  };
  while (XPending(d) > 0) {
    XEvent event{};
    XNextEvent(d, &event);
    if (event.type == damage_event_base_ + XDamageNotify) {
      forget(reinterpret_cast<XDamageNotifyEvent const&>(event).drawable, false);
    } else if (event.type == DestroyNotify) {
      forget(event.xdestroywindow.window, true);  // the server freed its damage with it
    } else if (event.type == ReparentNotify) {
      forget(event.xreparent.window, false);
    }
  }
}

bool X11Desktop::await_first_paint(unsigned long top_level) {
  constexpr std::chrono::milliseconds kSlice{10};
  auto const deadline = clock_.now() + kFirstPaintWait;
  std::unique_lock lock(unpainted_mutex_);
  for (;;) {
    if (unpainted_.empty()) {
      return true;
    }
    read_paint_events();
    auto const found = unpainted_.find(top_level);
    if (found == unpainted_.end()) {
      return true;
    }
    if (found->second.waited_out) {
      return false;
    }
    auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_.now());
    if (left.count() <= 0) {
      found->second.waited_out = true;
      return false;
    }
    // The lock is let go meanwhile, so captures of other windows go on. Another thread may read this
    // connection's events in the meantime; the slice bounds how late this one sees them then.
    int const fd = ConnectionNumber(redirect_display_);
    lock.unlock();
    pollfd readable{fd, POLLIN, 0};
    ::poll(&readable, 1, static_cast<int>(std::min(left, kSlice).count()));
    lock.lock();
  }
}

X11Desktop::~X11Desktop() {
  if (redirect_display_ != nullptr) {
    XCloseDisplay(redirect_display_);
  }
}

std::optional<WindowBounds> X11Desktop::capture_rect(WindowHandle window) {
  Connection* c = connection();
  if (c == nullptr) {
    return std::nullopt;
  }
  Window const outer = top_level_ancestor(*c, static_cast<Window>(window));
  XWindowAttributes frame{};
  last_error_code = 0;
  if (XGetWindowAttributes(c->display, outer, &frame) == 0 || last_error_code != 0) {
    return std::nullopt;
  }
  int const border = frame.border_width;
  return WindowBounds{frame.x, frame.y, frame.width + 2 * border, frame.height + 2 * border};
}

std::optional<PixelBuffer> X11Desktop::print_window(WindowHandle window, WindowBounds const& rect) {
  Connection* c = connection();
  if (c == nullptr || !composite_ || rect.width <= 0 || rect.height <= 0) {
    return std::nullopt;
  }
  Window const outer = top_level_ancestor(*c, static_cast<Window>(window));
  XWindowAttributes attributes{};
  last_error_code = 0;
  if (XGetWindowAttributes(c->display, outer, &attributes) == 0 || last_error_code != 0 || attributes.map_state != IsViewable) {
    return std::nullopt;  // an unmapped window has no picture
  }
  if (!await_first_paint(outer)) {
    return std::nullopt;  // still the screen's pixels of before the helper started: the screen is read instead
  }
  last_error_code = 0;
  Pixmap const pixmap = XCompositeNameWindowPixmap(c->display, outer);
  XSync(c->display, False);
  if (pixmap == 0 || last_error_code != 0) {
    return std::nullopt;
  }
  // The picture may have changed size since the rectangle was read: the part both cover is copied.
  Window unused_root = 0;
  int px = 0;
  int py = 0;
  unsigned int pw = 0;
  unsigned int ph = 0;
  unsigned int pb = 0;
  unsigned int pd = 0;
  std::optional<PixelBuffer> picture;
  if (XGetGeometry(c->display, pixmap, &unused_root, &px, &py, &pw, &ph, &pb, &pd) != 0 && last_error_code == 0) {
    int const w = std::min(rect.width, static_cast<int>(pw));
    int const h = std::min(rect.height, static_cast<int>(ph));
    PixelBuffer buffer = capture_blank_picture(rect);
    if (w > 0 && h > 0 &&
        capture_read_area(*c, pixmap, attributes.visual, attributes.depth, 0, 0, w, h, buffer.bgra.data(), static_cast<std::size_t>(rect.width) * 4)) {
      picture = std::move(buffer);
    }
  }
  XFreePixmap(c->display, pixmap);
  XSync(c->display, False);
  return picture;
}

std::optional<PixelBuffer> X11Desktop::read_screen_area(WindowBounds const& rect) {
  Connection* c = connection();
  if (c == nullptr || rect.width <= 0 || rect.height <= 0) {
    return std::nullopt;
  }
  int const screen = DefaultScreen(c->display);
  // The root can only be read inside the screen; what lies outside stays black.
  int const left = std::max(rect.x, 0);
  int const top = std::max(rect.y, 0);
  int const right = std::min<long>(static_cast<long>(rect.x) + rect.width, DisplayWidth(c->display, screen));
  int const bottom = std::min<long>(static_cast<long>(rect.y) + rect.height, DisplayHeight(c->display, screen));
  PixelBuffer buffer = capture_blank_picture(rect);
  if (right <= left || bottom <= top) {
    return buffer;
  }
  std::size_t const stride = static_cast<std::size_t>(rect.width) * 4;
  std::uint8_t* const at = buffer.bgra.data() + static_cast<std::size_t>(top - rect.y) * stride + static_cast<std::size_t>(left - rect.x) * 4;
  if (!capture_read_area(*c, c->root, DefaultVisual(c->display, screen), DefaultDepth(c->display, screen), left, top, right - left, bottom - top, at,
                 stride)) {
    return std::nullopt;
  }
  return buffer;
}

ElementResult<void> X11Desktop::with_elements(WindowHandle window, std::function<void(ElementSession&)> const& work) {
  WindowFacts const facts = window_facts(window);
  if (!facts.visible && facts.pid == 0) {
    return std::unexpected(fmt::format("ElementFromHandle: no window 0x{:x} (0x00000000)", window));
  }
  auto done = elements_->with_window(facts, content_origin(window), work);
  // A window that went away while its tree was read is answered as one gone before: what was read of it
  // then (part of its tree, say) describes no window that still is.
  if (!done && done.error() == kWindowVanished) {
    return std::unexpected(fmt::format("ElementFromHandle: no window 0x{:x} (0x00000000)", window));
  }
  return done;
}

ContentOrigin X11Desktop::content_origin(WindowHandle handle) {
  Connection* c = connection();
  if (c == nullptr) {
    return {};
  }
  Window const window = static_cast<Window>(handle);
  int x = 0;
  int y = 0;
  Window child = 0;
  XWindowAttributes attributes{};
  last_error_code = 0;
  if (XTranslateCoordinates(c->display, window, c->root, 0, 0, &x, &y, &child) == 0 ||
      XGetWindowAttributes(c->display, window, &attributes) == 0 || last_error_code != 0) {
    return {};
  }
  ContentOrigin origin{x, y, attributes.width, attributes.height, false};
  // A client that draws its own frame (GTK 4's shadows and resize borders) names its width on each side
  // where the window manager asks for it.
  auto const frame = property_longs(*c, window, c->atom(kGtkFrameExtents), XA_CARDINAL);
  if (frame.size() == 4) {
    origin.x += static_cast<int>(frame[0]);
    origin.y += static_cast<int>(frame[2]);
    origin.width -= static_cast<int>(frame[0] + frame[1]);
    origin.height -= static_cast<int>(frame[2] + frame[3]);
    origin.framed = true;
  }
  return origin;
}

bool X11Desktop::accessibility_available() { return elements_->usable(kAccessibilityStartWait); }

HelperResult<std::vector<WindowHandle>> X11Desktop::top_level_windows() {
  Connection* c = connection();
  if (c == nullptr) {
    return helper_failure(HelperErrorCode::unsupported_platform, "No X11 display available");
  }
  std::vector<WindowHandle> handles;
  if (supports_ewmh(*c)) {
    // Set but empty when the window manager has no clients: then there is nothing to list.
    if (auto const stacking = read_longs(*c, c->root, c->atom(kClientListStacking), XA_WINDOW)) {
      handles.assign(stacking->rbegin(), stacking->rend());  // the property lists bottom first
      return handles;
    }
  }
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  last_error_code = 0;
  if (XQueryTree(c->display, c->root, &root, &parent, &children, &count) == 0 || last_error_code != 0) {
    return helper_failure(HelperErrorCode::internal_error,
                          fmt::format("EnumWindows failed: {}", last_error_text.empty() ? "XQueryTree failed" : last_error_text));
  }
  for (unsigned int i = count; i > 0; --i) {
    handles.push_back(children[i - 1]);
  }
  XFree(children);
  return handles;
}

WindowFacts X11Desktop::window_facts(WindowHandle handle) {
  WindowFacts facts;
  Connection* c = connection();
  if (c == nullptr) {
    return facts;
  }
  Window const window = static_cast<Window>(handle);
  VanishWatch const watch(c->display, window);
  XWindowAttributes attributes{};
  last_error_code = 0;
  if (XGetWindowAttributes(c->display, window, &attributes) == 0 || last_error_code != 0) {
    return facts;  // gone since it was listed
  }
  auto const net_state = property_longs(*c, window, c->atom(kWmState), XA_ATOM);
  auto const icccm_state = property_longs(*c, window, c->atom(kIcccmWmState), c->atom(kIcccmWmState));
  facts.minimized = (!icccm_state.empty() && static_cast<long>(icccm_state[0]) == kIconicState) ||
                    has_atom(net_state, c->atom(kWmStateHidden));
  facts.visible = attributes.map_state == IsViewable || facts.minimized;
  facts.title = truncate_utf16_units(to_valid_utf8(window_title(*c, window)), kTitleUnits);

  XClassHint hint{};
  if (XGetClassHint(c->display, window, &hint) != 0) {
    if (hint.res_class != nullptr) {
      facts.class_name = truncate_utf16_units(to_valid_utf8(hint.res_class), kClassUnits);
    }
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  auto const pid = property_longs(*c, window, c->atom(kWmPid), XA_CARDINAL);
  facts.pid = pid.empty() ? 0 : static_cast<std::uint32_t>(pid[0]);
  facts.image_name = image_name_of(facts.pid);

  Window const outer = top_level_ancestor(*c, window);
  XWindowAttributes frame{};
  last_error_code = 0;
  if (XGetWindowAttributes(c->display, outer, &frame) != 0 && last_error_code == 0) {
    int const border = frame.border_width;
    facts.bounds = WindowBounds{frame.x, frame.y, frame.width + 2 * border, frame.height + 2 * border};
  }
  double const xft = xft_dpi(c->display);
  facts.dpi = xft > 0 ? xft : monitor_dpi(*c, facts.bounds);

  Window owner = 0;
  facts.has_owner = XGetTransientForHint(c->display, window, &owner) != 0 && owner != 0;
  facts.ex_style = has_atom(net_state, c->atom(kWmStateModal)) ? 0x1U : 0U;
  for (unsigned long const type : property_longs(*c, window, c->atom(kWmWindowType), XA_ATOM)) {
    if (type == c->atom(kTypeMenu) || type == c->atom(kTypeDropdownMenu) || type == c->atom(kTypePopupMenu)) {
      facts.type_hint = WindowTypeHint::menu;
      break;
    }
    if (type == c->atom(kTypeDialog)) {
      facts.type_hint = WindowTypeHint::dialog;
      break;
    }
  }
  if (watch.vanished()) {
    // Destroyed in the middle of the reads: those before it answered, the rest left their defaults, and the
    // mix (a menu's title and class without its type, say) describes no window that ever was. The window is
    // as gone as one that failed the first read.
    return WindowFacts{};
  }
  return facts;
}

std::optional<WindowHandle> X11Desktop::foreground_window() {
  Connection* c = connection();
  if (c == nullptr) {
    return std::nullopt;
  }
  if (supports_ewmh(*c)) {
    auto const active = property_longs(*c, c->root, c->atom(kActiveWindow), XA_WINDOW);
    if (active.empty() || active[0] == 0) {
      return std::nullopt;
    }
    return static_cast<WindowHandle>(active[0]);
  }
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(c->display, &focus, &revert);
  if (focus == None || focus == PointerRoot || focus == c->root) {
    return std::nullopt;
  }
  return static_cast<WindowHandle>(top_level_ancestor(*c, focus));
}

bool X11Desktop::request_foreground(WindowHandle handle) {
  Connection* c = connection();
  if (c == nullptr) {
    return false;
  }
  Window const window = static_cast<Window>(handle);
  last_error_code = 0;
  if (supports_ewmh(*c)) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = c->atom(kActiveWindow);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // source: a pager, which window managers obey without focus-stealing checks
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(c->display, c->root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    XRaiseWindow(c->display, window);
    XSetInputFocus(c->display, window, RevertToParent, CurrentTime);
  }
  XSync(c->display, False);
  return last_error_code == 0;
}

std::optional<std::uint32_t> X11Desktop::window_pid(WindowHandle handle) {
  Connection* c = connection();
  if (c == nullptr) {
    return std::nullopt;
  }
  auto const pid = property_longs(*c, static_cast<Window>(handle), c->atom(kWmPid), XA_CARDINAL);
  if (pid.empty()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(pid[0]);
}

namespace {

constexpr std::uint16_t kFirstLayoutKey = 0x100;  // above every virtual-key code of the design

bool has_xtest(Display* display) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  return XTestQueryExtension(display, &event_base, &error_base, &major, &minor) != 0;
}

KeySym keysym_for_virtual_key(std::uint16_t key) {
  switch (key) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0D: return XK_Return;
    case 0x10: return XK_Shift_L;
    case 0x11: return XK_Control_L;
    case 0x12: return XK_Alt_L;
    case 0x1B: return XK_Escape;
    case 0x20: return XK_space;
    case 0x21: return XK_Prior;
    case 0x22: return XK_Next;
    case 0x23: return XK_End;
    case 0x24: return XK_Home;
    case 0x25: return XK_Left;
    case 0x26: return XK_Up;
    case 0x27: return XK_Right;
    case 0x28: return XK_Down;
    case 0x2E: return XK_Delete;
    case 0x5B: return XK_Super_L;
    default: break;
  }
  if (key >= 0x70 && key <= 0x87) {
    return XK_F1 + (key - 0x70);
  }
  if (key >= 0x30 && key <= 0x39) {
    return XK_0 + (key - 0x30);
  }
  if (key >= 0x41 && key <= 0x5A) {
    return XK_a + (key - 0x41);
  }
  return NoSymbol;
}

KeySym keysym_for_character(char32_t c) {
  // A typed line break is the Return key: toolkits ignore the Linefeed keysym, and their text views take
  // Return as the line break (a tab is the Tab key for the same reason).
  switch (c) {
    case 0x09: return XK_Tab;
    case 0x0A: return XK_Return;
    case 0x0D: return XK_Return;
    default: break;
  }
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) {
    return static_cast<KeySym>(c);
  }
  return static_cast<KeySym>(0x01000000 | c);
}

struct LayoutKey {
  KeyCode code = 0;
  bool shift = false;
};

// The key and Shift level of the current layout that type `symbol`.
std::optional<LayoutKey> layout_key(Display* display, KeySym symbol) {
  KeyCode const code = XKeysymToKeycode(display, symbol);
  if (code == 0) {
    return std::nullopt;
  }
  if (XkbKeycodeToKeysym(display, code, 0, 0) == symbol) {
    return LayoutKey{code, false};
  }
  if (XkbKeycodeToKeysym(display, code, 0, 1) == symbol) {
    return LayoutKey{code, true};
  }
  return std::nullopt;
}

// A keycode the layout leaves empty, to bind a character no key types.
KeyCode spare_keycode(Display* display) {
  int min_code = 0, max_code = 0, per_code = 0;
  XDisplayKeycodes(display, &min_code, &max_code);
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
  if (map == nullptr) {
    return 0;
  }
  KeyCode found = 0;
  for (int code = max_code; code >= min_code && found == 0; --code) {
    bool empty = true;
    for (int i = 0; i < per_code; ++i) {
      empty = empty && map[(code - min_code) * per_code + i] == NoSymbol;
    }
    if (empty) {
      found = static_cast<KeyCode>(code);
    }
  }
  XFree(map);
  return found;
}

}  // namespace

HelperResult<void> X11Desktop::set_cursor_pos(std::int32_t x, std::int32_t y) {
  Connection* c = connection();
  if (c == nullptr) {
    return helper_failure(HelperErrorCode::capture_failed, "Input failed: No X11 display available");
  }
  if (!has_xtest(c->display)) {
    return helper_failure(HelperErrorCode::capture_failed, "Input failed: XTest extension unavailable");
  }
  last_error_code = 0;
  XTestFakeMotionEvent(c->display, -1, x, y, CurrentTime);
  XSync(c->display, False);
  if (last_error_code != 0) {
    return helper_failure(HelperErrorCode::capture_failed, fmt::format("Input failed: {}", last_error_text));
  }
  return {};
}

std::size_t X11Desktop::send_inputs(std::span<InputEvent const> events) {
  using namespace input_flags;
  Connection* c = connection();
  if (c == nullptr || !has_xtest(c->display)) {
    return 0;
  }
  Display* const d = c->display;
  last_error_code = 0;
  std::size_t sent = 0;
  char16_t high_surrogate = 0;
  // A CR LF pair is one line break, typed as one Return: the LF after a CR is passed over.
  char16_t previous_unit = 0;
  bool passing_line_feed = false;
  std::vector<KeyCode> borrowed;  // spare keycodes bound for this call, emptied again at its end
  auto const key = [&](KeyCode code, bool down) { return XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime) != 0; };
  auto const button = [&](unsigned int number, bool down) { return XTestFakeButtonEvent(d, number, down ? True : False, CurrentTime) != 0; };

  for (InputEvent const& event : events) {
    bool ok = true;
    if (event.kind == InputEvent::Kind::mouse || (event.flags & kUnicode) == 0) {
      previous_unit = 0;
    }
    if (event.kind == InputEvent::Kind::mouse) {
      std::uint32_t const f = event.flags;
      if (f & (kLeftDown | kLeftUp)) ok = button(1, (f & kLeftDown) != 0);
      else if (f & (kRightDown | kRightUp)) ok = button(3, (f & kRightDown) != 0);
      else if (f & (kMiddleDown | kMiddleUp)) ok = button(2, (f & kMiddleDown) != 0);
      else if ((f & (kWheel | kHorizontalWheel)) && event.mouseData != 0) {
        bool const horizontal = (f & kHorizontalWheel) != 0;
        // A positive wheel value turns away from the user (up) or to the right.
        unsigned int const number = horizontal ? (event.mouseData > 0 ? 7 : 6) : (event.mouseData > 0 ? 4 : 5);
        long const notches = std::max(1L, std::lround(std::abs(static_cast<double>(event.mouseData)) / 120.0));
        for (long i = 0; i < notches && ok; ++i) {
          ok = button(number, true) && button(number, false);
        }
      }
    } else if ((event.flags & kUnicode) == 0) {
      bool const down = (event.flags & kKeyUp) == 0;
      KeyCode code = 0;
      if (event.virtualKey >= kFirstLayoutKey) {
        std::lock_guard lock(layout_keys_mutex_);
        std::size_t const index = event.virtualKey - kFirstLayoutKey;
        code = index < layout_keys_.size() ? layout_keys_[index] : 0;
      } else if (KeySym const symbol = keysym_for_virtual_key(event.virtualKey); symbol != NoSymbol) {
        code = XKeysymToKeycode(d, symbol);
      }
      ok = code != 0 && key(code, down);
    } else {
      bool const down = (event.flags & kKeyUp) == 0;
      char16_t const unit = event.scan;
      if (unit == 0x0A && (down ? previous_unit == 0x0D : passing_line_feed)) {
        passing_line_feed = down;
        previous_unit = down ? unit : previous_unit;
        ++sent;
        continue;
      }
      if (down) {
        previous_unit = unit;
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        high_surrogate = unit;  // typed with its low half
      } else {
        char32_t character = unit;
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          character = high_surrogate != 0 ? 0x10000 + ((high_surrogate - 0xD800) << 10) + (unit - 0xDC00) : 0xFFFD;
        }
        KeySym const symbol = keysym_for_character(character);
        auto found = layout_key(d, symbol);
        if (!found && down) {
          if (KeyCode const spare = spare_keycode(d); spare != 0) {
            KeySym bound = symbol;
            XChangeKeyboardMapping(d, spare, 1, &bound, 1);
            XSync(d, False);
            borrowed.push_back(spare);
            found = LayoutKey{spare, false};
          }
        } else if (!found && !borrowed.empty()) {
          found = LayoutKey{borrowed.back(), false};
        }
        if (!found) {
          ok = false;
        } else {
          KeyCode const shift = XKeysymToKeycode(d, XK_Shift_L);
          if (found->shift && down) ok = key(shift, true);
          ok = ok && key(found->code, down);
          if (found->shift && !down) ok = ok && key(shift, false);
        }
        if (!down && unit >= 0xDC00 && unit <= 0xDFFF) {
          high_surrogate = 0;
        }
      }
    }
    if (!ok) {
      break;
    }
    ++sent;
  }
  XSync(d, False);
  if (!borrowed.empty()) {
    // The focused client reads the binding when it handles the key; give it a moment before taking it back.
    clock_.sleep_for(std::chrono::milliseconds(50));
    for (KeyCode const code : borrowed) {
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(d, code, 1, &none, 1);
    }
    XSync(d, False);
  }
  return last_error_code == 0 ? sent : std::min<std::size_t>(sent, events.size() - 1);
}

std::optional<KeyStroke> X11Desktop::key_for_character(char32_t character) {
  Connection* c = connection();
  if (c == nullptr) {
    return std::nullopt;
  }
  auto const found = layout_key(c->display, keysym_for_character(character));
  if (!found) {
    return std::nullopt;
  }
  std::lock_guard lock(layout_keys_mutex_);
  auto it = std::find(layout_keys_.begin(), layout_keys_.end(), found->code);
  if (it == layout_keys_.end()) {
    layout_keys_.push_back(found->code);
    it = layout_keys_.end() - 1;
  }
  return KeyStroke{static_cast<std::uint16_t>(kFirstLayoutKey + (it - layout_keys_.begin())), found->shift};
}

}  // namespace pf
