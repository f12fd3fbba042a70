#include "x11_desktop.h"

#include "text.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
constexpr int kAccessibilityBusTimeoutMs = 2000;
constexpr long kIconicState = 3;

// The last X error of this thread; the handler only records it, since a window may vanish at any moment.
thread_local int last_error_code = 0;
thread_local std::string last_error_text;

int record_x_error(Display* display, XErrorEvent* event) {
  last_error_code = event->error_code;
  std::array<char, 256> text{};
  XGetErrorText(display, event->error_code, text.data(), static_cast<int>(text.size()));
  last_error_text = text.data();
  return 0;
}

enum AtomIndex : std::size_t {
  kSupportingWmCheck, kClientListStacking, kWmName, kUtf8String, kWmPid, kWmState, kWmStateHidden, kWmStateModal,
  kWmWindowType, kTypeMenu, kTypeDropdownMenu, kTypePopupMenu, kTypeDialog, kActiveWindow, kIcccmWmState, kAtomCount
};
constexpr std::array<char const*, kAtomCount> kAtomNames = {
    "_NET_SUPPORTING_WM_CHECK", "_NET_CLIENT_LIST_STACKING", "_NET_WM_NAME", "UTF8_STRING", "_NET_WM_PID", "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_MODAL", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_ACTIVE_WINDOW", "WM_STATE",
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

// The values of a format-32 property; Xlib hands them over as longs.
std::vector<unsigned long> property_longs(Connection& c, Window window, Atom name, Atom type) {
  auto p = read_property(c, window, name, type);
  if (!p || p->format != 32) {
    return {};
  }
  auto const* values = reinterpret_cast<unsigned long const*>(p->data.get());
  return std::vector<unsigned long>(values, values + p->count);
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

bool accessibility_bus_answers() {
  // Without a session bus GLib would try to start one; there is nothing to reach then.
  char const* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  char const* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  bool const has_bus = (address != nullptr && *address != '\0') ||
                       (runtime_dir != nullptr && std::filesystem::exists(std::filesystem::path(runtime_dir) / "bus"));
  if (!has_bus) {
    return false;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kAccessibilityBusTimeoutMs, nullptr, &error);
  bool answered = false;
  if (reply != nullptr) {
    char const* bus_address = nullptr;
    g_variant_get(reply, "(&s)", &bus_address);
    answered = bus_address != nullptr && *bus_address != '\0';
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_object_unref(bus);
  return answered;
}

}  // namespace

void prepare_x11_threads() {
  XInitThreads();
  XSetErrorHandler(record_x_error);
}

X11Desktop::X11Desktop() {
  Display* probe = open_display();
  display_available_ = probe != nullptr;
  if (probe != nullptr) {
    XCloseDisplay(probe);
  }
}

bool X11Desktop::accessibility_available() {
  if (accessibility_seen_) {
    return true;
  }
  bool const answered = accessibility_bus_answers();
  if (answered) {
    accessibility_seen_ = true;
  }
  return answered;
}

HelperResult<std::vector<WindowHandle>> X11Desktop::top_level_windows() {
  Connection* c = connection();
  if (c == nullptr) {
    return helper_failure(HelperErrorCode::unsupported_platform, "No X11 display available");
  }
  std::vector<WindowHandle> handles;
  if (supports_ewmh(*c)) {
    auto const stacking = property_longs(*c, c->root, c->atom(kClientListStacking), XA_WINDOW);
    if (!stacking.empty()) {
      handles.assign(stacking.rbegin(), stacking.rend());  // the property lists bottom first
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

// Input synthesis through XTest is not built yet: nothing that calls it is routed.
HelperResult<void> X11Desktop::set_cursor_pos(std::int32_t, std::int32_t) {
  return helper_failure(HelperErrorCode::capture_failed, "Input failed: input synthesis is not available yet");
}

std::size_t X11Desktop::send_inputs(std::span<InputEvent const>) { return 0; }

std::optional<KeyStroke> X11Desktop::key_for_character(char32_t) { return std::nullopt; }

}  // namespace pf
