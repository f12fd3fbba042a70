#include "atspi_elements.h"

#include "atspi_cache.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <atspi/atspi.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <cstring>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace pf {
namespace {

// Per-call bounds of the library (milliseconds): a reply normally comes at once, a busy application may
// take a moment, and a hung one must not hold the backend thread for long.
constexpr int kCallTimeoutMs = 2000;
constexpr int kStartupTimeoutMs = 5000;
// A cache's reply comes at once or not at all usefully: past this the walk reads the tree itself.
constexpr int kCacheTimeoutMs = 1000;
// A batch of reads ends by this, whatever is still awaited: within the 30 s a look of the window may take.
constexpr int kBatchDeadlineMs = 20000;
// A window's tree is walked to at most this many elements; a bigger one is cut in walk order.
constexpr std::size_t kWalkLimit = 20000;

constexpr int kBusTimeoutMs = 2000;
// An address longer than this is no address (the X property is read to this length at most).
constexpr long kAddressLimit = 4096;

// Whether GLib can reach a session bus without starting one of its own.
bool session_bus_configured() {
  char const* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  char const* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  return (address != nullptr && *address != '\0') ||
         (runtime_dir != nullptr && std::filesystem::exists(std::filesystem::path(runtime_dir) / "bus"));
}

GDBusConnection* session_bus() {
  if (!session_bus_configured()) {
    return nullptr;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
  return bus;
}

// The accessibility bus's address where libatspi looks for it: the environment, the root window's
// AT_SPI_BUS property, then the session bus's org.a11y.Bus.
std::optional<std::string> accessibility_bus_address() {
  if (char const* address = std::getenv("AT_SPI_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return std::string(address);
  }
  if (Display* display = XOpenDisplay(nullptr)) {
    std::optional<std::string> found;
    Atom const property = XInternAtom(display, "AT_SPI_BUS", True);
    if (property != None) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0;
      unsigned long after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, kAddressLimit / 4, False, XA_STRING, &type,
                             &format, &count, &after, &data) == Success &&
          data != nullptr && format == 8 && count > 0) {
        found = std::string(reinterpret_cast<char const*>(data), count);
      }
      if (data != nullptr) {
        XFree(data);
      }
    }
    XCloseDisplay(display);
    if (found) {
      return found;
    }
  }
  GDBusConnection* bus = session_bus();
  if (bus == nullptr) {
    return std::nullopt;
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
  std::optional<std::string> address;
  if (reply != nullptr) {
    char const* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    if (text != nullptr && *text != '\0' && std::strlen(text) < static_cast<std::size_t>(kAddressLimit)) {
      address = text;
    }
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_object_unref(bus);
  return address;
}

// A connection to the bus at `address`, made within the bus timeout; null when none could be made.
GDBusConnection* connect_accessibility_bus(std::string const& address) {
  GCancellable* cancellable = g_cancellable_new();
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, std::chrono::milliseconds(kBusTimeoutMs), [&] { return done; })) {
      g_cancellable_cancel(cancellable);
    }
  });
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, &error);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_all();
  watchdog.join();
  g_clear_error(&error);
  g_object_unref(cancellable);
  return connection;
}

// Sets org.a11y.Status IsEnabled, as a screen reader does; the browsers build their accessibility trees only
// while it is true. A session without the service is left as it is.
void enable_session_accessibility() {
  GDBusConnection* bus = session_bus();
  if (bus == nullptr) {
    return;
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr, G_DBUS_CALL_FLAGS_NONE,
      kBusTimeoutMs, nullptr, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_object_unref(bus);
}

std::string error_text(GError* error) {
  if (error == nullptr) {
    return "(0x00000000)";
  }
  std::string text = fmt::format("{} (0x{:08X})", error->message ? error->message : "",
                                 static_cast<std::uint32_t>(error->code));
  g_error_free(error);
  return text;
}

std::string take_string(gchar* text) {
  std::string result = bounded_text(text ? text : "");
  g_free(text);
  return result;
}

struct RoleName {
  AtspiRole role;
  char const* name;
};

constexpr RoleName kRoles[] = {
    {ATSPI_ROLE_PUSH_BUTTON, "button"},       {ATSPI_ROLE_TOGGLE_BUTTON, "button"},
    {ATSPI_ROLE_CHECK_BOX, "checkbox"},       {ATSPI_ROLE_COMBO_BOX, "comboBox"},
    {ATSPI_ROLE_ENTRY, "edit"},               {ATSPI_ROLE_PASSWORD_TEXT, "edit"},
    {ATSPI_ROLE_TEXT, "edit"},                {ATSPI_ROLE_LINK, "link"},
    {ATSPI_ROLE_IMAGE, "image"},              {ATSPI_ROLE_ICON, "image"},
    {ATSPI_ROLE_LIST_ITEM, "listItem"},       {ATSPI_ROLE_LIST, "list"},
    {ATSPI_ROLE_LIST_BOX, "list"},            {ATSPI_ROLE_MENU_ITEM, "menuItem"},
    {ATSPI_ROLE_CHECK_MENU_ITEM, "menuItem"}, {ATSPI_ROLE_RADIO_MENU_ITEM, "menuItem"},
    {ATSPI_ROLE_PROGRESS_BAR, "progressBar"}, {ATSPI_ROLE_RADIO_BUTTON, "radio"},
    {ATSPI_ROLE_SCROLL_BAR, "scrollBar"},     {ATSPI_ROLE_SLIDER, "slider"},
    {ATSPI_ROLE_STATUS_BAR, "statusBar"},     {ATSPI_ROLE_PAGE_TAB_LIST, "tab"},
    {ATSPI_ROLE_PAGE_TAB, "tabItem"},         {ATSPI_ROLE_LABEL, "text"},
    {ATSPI_ROLE_STATIC, "text"},              {ATSPI_ROLE_TOOL_BAR, "toolBar"},
    {ATSPI_ROLE_TOOL_TIP, "toolTip"},         {ATSPI_ROLE_TREE, "tree"},
    {ATSPI_ROLE_TREE_TABLE, "tree"},          {ATSPI_ROLE_TREE_ITEM, "treeItem"},
    {ATSPI_ROLE_GROUPING, "group"},           {ATSPI_ROLE_PANEL, "group"},
    {ATSPI_ROLE_DOCUMENT_FRAME, "document"},  {ATSPI_ROLE_DOCUMENT_WEB, "document"},
    {ATSPI_ROLE_FRAME, "window"},             {ATSPI_ROLE_WINDOW, "window"},
    {ATSPI_ROLE_DIALOG, "window"},            {ATSPI_ROLE_FILLER, "pane"},
    {ATSPI_ROLE_SCROLL_PANE, "pane"},         {ATSPI_ROLE_VIEWPORT, "pane"},
    {ATSPI_ROLE_SECTION, "pane"},             {ATSPI_ROLE_HEADER, "header"},
    {ATSPI_ROLE_TABLE_COLUMN_HEADER, "headerItem"}, {ATSPI_ROLE_TABLE, "table"},
    {ATSPI_ROLE_SEPARATOR, "separator"},
};

// The number that names an object within its application: the number ending its D-Bus path (GTK 3's
// ".../accessible/34"); the application's root object ends in "root" and gets 0. A path that ends in
// something else (GTK 4 names its objects by UUIDs) gets a 31-bit hash of the whole path, stable for as long
// as the object lives; it is never 0.
std::int64_t path_number(char const* path) {
  if (path == nullptr) {
    return 0;
  }
  char const* slash = std::strrchr(path, '/');
  char const* last = slash ? slash + 1 : path;
  if (std::strcmp(last, "root") == 0) {
    return 0;
  }
  char* end = nullptr;
  long long const parsed = std::strtoll(last, &end, 10);
  if (end != last && *end == '\0' && parsed >= 0 && parsed <= INT32_MAX) {
    return parsed;
  }
  std::uint32_t hash = 2166136261U;  // FNV-1a
  for (char const* c = path; *c != '\0'; ++c) {
    hash = (hash ^ static_cast<unsigned char>(*c)) * 16777619U;
  }
  std::uint32_t const positive = hash & 0x7FFFFFFFU;
  return positive == 0 ? 1 : positive;
}

bool is_press_action(std::string const& name) { return name == "click" || name == "activate" || name == "press"; }

// sd-bus's connection of the backend thread to `address` (a message bus when `message_bus`, else the peer
// listening there), authenticated and ready within the bus timeout; null when none could be made. Only a local
// socket is used: the address may come from the application.
sd_bus* open_direct(std::string const& address, bool message_bus) {
  if (!address.starts_with("unix:")) {
    return nullptr;
  }
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) {
    return nullptr;
  }
  bool ready = sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, message_bus ? 1 : 0) >= 0 &&
               sd_bus_negotiate_fds(bus, 0) >= 0 && sd_bus_start(bus) >= 0;
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusTimeoutMs);
  while (ready && sd_bus_is_ready(bus) <= 0) {
    auto const left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || sd_bus_is_open(bus) <= 0) {
      ready = false;
      break;
    }
    int const processed = sd_bus_process(bus, nullptr);
    if (processed < 0) {
      ready = false;
    } else if (processed == 0 && sd_bus_wait(bus, static_cast<std::uint64_t>(left.count())) < 0) {
      ready = false;
    }
  }
  if (!ready) {
    sd_bus_close_unref(bus);
    return nullptr;
  }
  return bus;
}

}  // namespace

// The connections the batched reads go over, of their own (sd-bus, on the backend thread): the application's own
// where it offers one (GTK 3's and Chromium's bridges listen on a socket of their own, named by
// GetApplicationBusAddress), so that a read skips the bus daemon, which otherwise routes each call and each
// answer; else the accessibility bus. One per application's bus name, kept while it stays open (up to a limit,
// past which all are forgotten between sessions); an application without one is remembered as such. A
// connection found closed is made anew at its next use.
struct PeerConnections {
  PeerConnections(GDBusConnection* bus, std::string bus_address) : bus(bus), bus_address(std::move(bus_address)) {}
  ~PeerConnections() {
    for (auto& [name, peer] : by_name) {
      if (peer != nullptr) {
        sd_bus_close_unref(peer);
      }
    }
    if (shared != nullptr) {
      sd_bus_close_unref(shared);
    }
  }
  PeerConnections(PeerConnections const&) = delete;
  PeerConnections& operator=(PeerConnections const&) = delete;

  struct Route {
    sd_bus* connection = nullptr;  // null: none could be made
    bool direct = false;            // the application's own: its calls name no destination
  };

  // The connection reads of the application `name` go over: its own, else the accessibility bus.
  Route route_for(std::string const& name) {
    if (auto const known = by_name.find(name); known != by_name.end()) {
      if (known->second == nullptr) {
        return Route{accessibility_bus(), false};
      }
      if (sd_bus_is_open(known->second) > 0) {
        return Route{known->second, true};
      }
      sd_bus_close_unref(known->second);  // the application went away, or closed it: asked anew below
      by_name.erase(known);
    }
    if (by_name.size() >= kPeerLimit) {
      return Route{accessibility_bus(), false};  // until `forget_past_limit`
    }
    sd_bus* const peer = connect(name);
    by_name.emplace(name, peer);
    return peer != nullptr ? Route{peer, true} : Route{accessibility_bus(), false};
  }

  // Between sessions, with no call in flight: at the limit, every application's connection is closed and
  // forgotten. Bus names are never reused, so the entries of applications gone would otherwise fill the
  // table for good and send every later application's reads over the bus daemon; the connections still
  // needed are made anew at their next use.
  void forget_past_limit() {
    if (by_name.size() < kPeerLimit) {
      return;
    }
    for (auto& [name, peer] : by_name) {
      if (peer != nullptr) {
        sd_bus_close_unref(peer);
      }
    }
    by_name.clear();
  }

 private:
  static constexpr std::size_t kPeerLimit = 256;

  sd_bus* accessibility_bus() {
    if (shared != nullptr && sd_bus_is_open(shared) <= 0) {
      shared = sd_bus_close_unref(shared);
    }
    if (shared == nullptr) {
      shared = open_direct(bus_address, true);
    }
    return shared;
  }

  sd_bus* connect(std::string const& name) const {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Application",
                                                  "GetApplicationBusAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, &error);
    g_clear_error(&error);
    if (reply == nullptr) {
      return nullptr;
    }
    char const* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    std::string const address = text != nullptr && std::strlen(text) < static_cast<std::size_t>(kAddressLimit) ? text : "";
    g_variant_unref(reply);
    return open_direct(address, false);
  }

  GDBusConnection* bus;  // where the applications' own addresses are asked for
  std::string bus_address;

 public:
  // The batched calls made, by method (a property read by its property), counted where
  // PANEFERRY_CALL_COUNTS is set and written to stderr at each session's end: what a look costs the
  // application.
  bool counting = std::getenv("PANEFERRY_CALL_COUNTS") != nullptr;
  std::map<std::string, std::size_t> tally;

 private:
  sd_bus* shared = nullptr;  // the accessibility bus, for applications without a connection of their own
  std::unordered_map<std::string, sd_bus*> by_name;
};

namespace {

// A call's arguments: the reads send none, one or two strings (string literals, not copied), or one number.
struct Arguments {
  char const* signature = nullptr;  // null: none; else "s", "ss", "i" or "u"
  char const* first = nullptr;
  char const* second = nullptr;
  std::uint32_t number = 0;

  static Arguments text(char const* value) { return Arguments{"s", value, nullptr, 0}; }
  static Arguments texts(char const* one, char const* two) { return Arguments{"ss", one, two, 0}; }
  static Arguments int32(std::int32_t value) { return Arguments{"i", nullptr, nullptr, static_cast<std::uint32_t>(value)}; }
  static Arguments uint32(std::uint32_t value) { return Arguments{"u", nullptr, nullptr, value}; }

  int append_to(sd_bus_message* message) const {
    if (signature == nullptr) {
      return 0;
    }
    std::string_view const kind = signature;
    if (kind == "s") {
      return sd_bus_message_append(message, "s", first);
    }
    if (kind == "ss") {
      return sd_bus_message_append(message, "ss", first, second);
    }
    if (kind == "i") {
      return sd_bus_message_append(message, "i", static_cast<std::int32_t>(number));
    }
    return sd_bus_message_append(message, "u", number);
  }
};

// Many reads of many objects at once: each read is a D-Bus call libatspi would make and wait for one at a time;
// here they all go out before the first answer is awaited, so a batch costs about one round trip and the
// application's own work. The calls are written and their answers read and parsed on this thread by sd-bus,
// straight into what the reads keep, with no thread of the library's own to hand them over from and no
// GVariant between: with some thousand calls a look, GDBus's handling of them cost more of the helper's CPU
// than the application's answers cost the application. Used on the backend thread only; every call is bounded
// by the per-call timeout on the monotonic clock, and a batch by kBatchDeadlineMs; once the session is
// abandoned, a batch fails what it awaits and sends nothing more, as the session's owner waits only briefly
// for it to end.
class BatchReader {
 public:
  BatchReader(PeerConnections* connections, std::atomic<bool> const& abandoned, int timeout_ms = kCallTimeoutMs)
      : connections_(connections), abandoned_(abandoned), timeout_ms_(timeout_ms) {}
  BatchReader(BatchReader const&) = delete;
  BatchReader& operator=(BatchReader const&) = delete;
  ~BatchReader() { release(); }

  // The answer, read from its start; null: the call failed, or answered with another signature.
  using Done = std::function<void(sd_bus_message* reply)>;
  // Whether a call's failure counts: a read asked on a guess may fail without saying anything of the window.
  enum class Expect { answer, may_fail };
  // `signature` is that of the answer's body ("a(so)"), a string literal.
  void add(char const* bus_name, char const* path, char const* interface, char const* method, Arguments arguments,
           char const* signature, Done done, Expect expect = Expect::answer) {
    if (connections_ != nullptr && connections_->counting) {
      bool const property = std::string_view(method) == "Get" && arguments.second != nullptr;
      ++connections_->tally[property ? fmt::format("Get {}", arguments.second) : std::string(method)];
    }
    calls_.push_back(Call{this, bus_name, path, interface, method, arguments, signature, std::move(done), expect});
  }

  // How many calls of the batches run so far got no answer.
  std::size_t failures() const { return failures_; }

  // Sends every call added and hands each answer to its call's `done` as it comes; `done` may add further
  // calls, which go out at once, so a walk can ask for an element's children as soon as its own reads are
  // in rather than when the slowest of its level answers. Returns when no call is awaited; a call without an
  // answer past the per-call timeout, or still awaited at the batch's deadline, counts as failed.
  void run() {
    using Clock = std::chrono::steady_clock;
    batch_deadline_ = Clock::now() + std::chrono::milliseconds(kBatchDeadlineMs);
    auto const batch_deadline = batch_deadline_;
    last_answer_ = Clock::now();
    std::vector<pollfd> polled;
    for (;;) {
      while (sent_ < calls_.size()) {
        send(calls_[sent_++]);
      }
      if (outstanding_ == 0) {
        break;
      }
      if (abandoned_) {
        fail_awaited([](Call const&) { return true; });  // rather than waiting out the calls in flight
        continue;
      }
      // Whatever has come, until nothing more is there; a call added meanwhile is sent first.
      bool progressed = false;
      for (std::size_t b = 0; b < buses_.size() && sent_ == calls_.size(); ++b) {
        for (;;) {
          int const processed = sd_bus_process(buses_[b], nullptr);
          if (processed < 0) {
            fail_awaited([&](Call const& call) { return call.bus == buses_[b]; });  // closed: reopened at its next use
            break;
          }
          if (processed == 0) {
            break;
          }
          progressed = true;
          if (sent_ < calls_.size() || outstanding_ == 0) {
            break;
          }
        }
      }
      if (progressed || sent_ < calls_.size() || outstanding_ == 0) {
        continue;
      }
      auto const now = Clock::now();
      auto const until = std::min(batch_deadline, last_answer_ + std::chrono::milliseconds(timeout_ms_));
      if (now >= until) {
        fail_awaited([](Call const&) { return true; });
        continue;
      }
      polled.clear();
      std::uint64_t wake_usec = UINT64_MAX;  // the earliest timeout sd-bus keeps, on the monotonic clock
      for (sd_bus* bus : buses_) {
        int const fd = sd_bus_get_fd(bus);
        int const events = sd_bus_get_events(bus);
        if (fd < 0 || events < 0) {
          continue;
        }
        polled.push_back(pollfd{fd, static_cast<short>(events), 0});
        std::uint64_t usec = UINT64_MAX;
        if (sd_bus_get_timeout(bus, &usec) >= 0) {
          wake_usec = std::min(wake_usec, usec);
        }
      }
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
      if (wake_usec != UINT64_MAX) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        std::uint64_t const now_usec = static_cast<std::uint64_t>(ts.tv_sec) * 1000000U + static_cast<std::uint64_t>(ts.tv_nsec) / 1000U;
        auto const to_wake = std::chrono::milliseconds(wake_usec > now_usec ? (wake_usec - now_usec + 999) / 1000 : 0);
        wait = std::min(wait, to_wake);
      }
      if (polled.empty()) {
        fail_awaited([](Call const&) { return true; });  // nothing left to hear from
        continue;
      }
      if (poll(polled.data(), polled.size(), static_cast<int>(std::max<std::int64_t>(0, wait.count()))) < 0 && errno != EINTR) {
        fail_awaited([](Call const&) { return true; });
      }
    }
    release();
  }

 private:
  struct Call {
    BatchReader* owner;
    std::string bus_name;
    std::string path;
    char const* interface;
    char const* method;
    Arguments arguments;
    char const* signature;
    Done done;
    Expect expect;
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;  // its pending answer, until the batch ends
    bool awaited = false;
  };

  // Sends `call`; one added past the batch's deadline (by the failures it ends with) or once the session is
  // abandoned fails unsent.
  void send(Call& call) {
    PeerConnections::Route const route = connections_ != nullptr && !abandoned_ && std::chrono::steady_clock::now() < batch_deadline_
                                             ? connections_->route_for(call.bus_name)
                                             : PeerConnections::Route{};
    sd_bus_message* message = nullptr;
    bool sent = route.connection != nullptr &&
                sd_bus_message_new_method_call(route.connection, &message, route.direct ? nullptr : call.bus_name.c_str(),
                                               call.path.c_str(), call.interface, call.method) >= 0 &&
                sd_bus_message_set_auto_start(message, 0) >= 0 && call.arguments.append_to(message) >= 0 &&
                sd_bus_call_async(route.connection, &call.slot, message, &BatchReader::answered, &call,
                                  static_cast<std::uint64_t>(timeout_ms_) * 1000U) >= 0;
    sd_bus_message_unref(message);
    if (!sent) {
      finish(call, nullptr);
      return;
    }
    call.bus = route.connection;
    call.awaited = true;
    ++outstanding_;
    if (std::ranges::find(buses_, route.connection) == buses_.end()) {
      buses_.push_back(route.connection);
    }
  }

  // sd-bus's callback of a call's answer (or of the error it makes up for a timeout or a closed connection).
  static int answered(sd_bus_message* reply, void* data, sd_bus_error*) {
    Call& call = *static_cast<Call*>(data);
    BatchReader& self = *call.owner;
    if (call.awaited) {
      call.awaited = false;
      --self.outstanding_;
      self.last_answer_ = std::chrono::steady_clock::now();
      self.finish(call, reply);
    }
    return 0;
  }

  // By index: a call's `done` may add calls, which moves the deque's iterators (not its elements).
  template <typename Which>
  void fail_awaited(Which const& which) {
    for (std::size_t index = 0; index < calls_.size(); ++index) {
      Call& call = calls_[index];
      if (call.awaited && which(call)) {
        call.awaited = false;
        --outstanding_;
        call.slot = sd_bus_slot_unref(call.slot);  // an answer coming later is dropped
        finish(call, nullptr);
      }
    }
  }

  // Hands `call` its answer (null: none).
  void finish(Call& call, sd_bus_message* reply) {
    bool const answered = reply != nullptr && !sd_bus_message_is_method_error(reply, nullptr) &&
                          sd_bus_message_has_signature(reply, call.signature) > 0;
    failures_ += !answered && call.expect == Expect::answer ? 1 : 0;
    Done const done = std::move(call.done);  // the call is finished once: a later callback finds it done
    if (done) {
      done(answered ? reply : nullptr);
    }
  }

  void release() {
    for (Call& call : calls_) {
      sd_bus_slot_unref(call.slot);
    }
    calls_.clear();
    buses_.clear();
    sent_ = 0;
    outstanding_ = 0;
  }

  PeerConnections* connections_;
  std::atomic<bool> const& abandoned_;  // the session's
  int timeout_ms_;
  std::size_t failures_ = 0;
  std::deque<Call> calls_;  // a deque: sd-bus holds each call's address until it is answered
  std::vector<sd_bus*> buses_;  // the connections calls were sent over
  std::size_t sent_ = 0;
  std::size_t outstanding_ = 0;
  std::chrono::steady_clock::time_point last_answer_;
  std::chrono::steady_clock::time_point batch_deadline_;
};

// The reads of answers, each from where the message's read position is; false where the message holds
// something else.
bool read_string(sd_bus_message* reply, std::string& into) {
  char const* text = nullptr;
  if (sd_bus_message_read_basic(reply, 's', &text) <= 0) {
    return false;
  }
  into = bounded_text(text != nullptr ? text : "");
  return true;
}

// A variant's value of type `kind` ('s', 'i'); false, with the variant skipped, where it holds another type.
template <typename T>
bool read_variant(sd_bus_message* reply, char kind, T& into) {
  char type = 0;
  char const* contents = nullptr;
  if (sd_bus_message_peek_type(reply, &type, &contents) <= 0 || type != 'v' || contents == nullptr) {
    return false;
  }
  if (contents[0] != kind || contents[1] != '\0') {
    (void)sd_bus_message_skip(reply, "v");
    return false;
  }
  char const signature[2] = {kind, '\0'};
  if (sd_bus_message_enter_container(reply, 'v', signature) <= 0) {
    return false;
  }
  bool read = false;
  if constexpr (std::is_same_v<T, std::string>) {
    read = read_string(reply, into);
  } else {
    read = sd_bus_message_read_basic(reply, kind, &into) > 0;
  }
  return sd_bus_message_exit_container(reply) >= 0 && read;
}

// A GetChildren answer's references (bus name, path), pointing into the message, up to the walk's limit.
bool read_references(sd_bus_message* reply, std::vector<std::pair<char const*, char const*>>& into) {
  if (sd_bus_message_enter_container(reply, 'a', "(so)") <= 0) {
    return false;
  }
  while (into.size() < kWalkLimit) {
    char const* name = nullptr;
    char const* path = nullptr;
    int const read = sd_bus_message_read(reply, "(so)", &name, &path);
    if (read < 0) {
      into.clear();
      return false;
    }
    if (read == 0) {
      break;
    }
    into.emplace_back(name, path);
  }
  return true;  // what is past the limit is left unread
}

// The value of `key` in an a{ss} answer: the first entry of that key, as a lookup in a dictionary finds it.
std::optional<std::string> read_attribute(sd_bus_message* reply, std::string_view key, bool& readable) {
  readable = false;
  if (sd_bus_message_enter_container(reply, 'a', "{ss}") <= 0) {
    return std::nullopt;
  }
  for (std::size_t entry = 0; entry < 65536; ++entry) {
    char const* name = nullptr;
    char const* value = nullptr;
    int const read = sd_bus_message_read(reply, "{ss}", &name, &value);
    if (read < 0) {
      return std::nullopt;
    }
    if (read == 0) {
      break;
    }
    if (name != nullptr && key == name) {
      readable = true;
      return bounded_text(value != nullptr ? value : "");
    }
  }
  readable = true;
  return std::nullopt;
}

}  // namespace

ToolkitRules toolkit_rules(std::string_view toolkit_name, std::string_view toolkit_version) {
  // GTK 4 marks only its windows SHOWING and reports every extent relative to the window, whatever
  // coordinate type is asked for; its VISIBLE state is the widget's own visibility.
  std::string name(toolkit_name);
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  int major = 0;
  auto const [end, ec] = std::from_chars(toolkit_version.data(), toolkit_version.data() + toolkit_version.size(), major);
  (void)end;
  bool const gtk4 = name == "gtk" && ec == std::errc{} && major >= 4;
  // GTK 3's bridge keeps a cache once a client has called it, but the tree there is not the one GetChildren
  // gives: an open menu's items hang from the menu, which is not shown, rather than from the item that opened it.
  return ToolkitRules{.showing_marks_visibility = !gtk4, .window_relative_extents = gtk4, .cache_holds_tree = gtk4};
}

namespace {

class AtspiSession final : public ElementSession {
 public:
  AtspiSession(AtspiAccessible* root, std::atomic<bool> const& abandoned, WindowContext const& window, GDBusConnection* bus,
               PeerConnections* peers)
      : abandoned_(abandoned), window_(window), origin_x_(window.origin.x), origin_y_(window.origin.y), bus_(bus), peers_(peers) {
    root_ = add(root);
    if (window_.rules.window_relative_extents && !window_.origin.framed) {
      // Without a frame named by the client, the window element lies centred in its X window: GTK 4 keeps an
      // even margin around its content (its resize border) that its own extents leave out.
      if (AtspiRect* rect = atspi_component_get_extents(ATSPI_COMPONENT(root), ATSPI_COORD_TYPE_WINDOW, nullptr)) {
        if (rect->width > 0 && rect->height > 0 && rect->width <= window.origin.width && rect->height <= window.origin.height) {
          origin_x_ += (window.origin.width - rect->width) / 2;
          origin_y_ += (window.origin.height - rect->height) / 2;
        }
        g_free(rect);
      }
    }
  }
  ~AtspiSession() override {
    if (peers_ != nullptr && peers_->counting && !peers_->tally.empty()) {
      std::size_t total = 0;
      std::string line;
      for (auto const& [method, count] : peers_->tally) {
        total += count;
        line += fmt::format(" {} {}", method, count);
      }
      fmt::print(stderr, "paneferry: batched calls {}:{}\n", total, line);
      peers_->tally.clear();
    }
    for (AtspiAccessible* object : objects_) {
      if (object != nullptr) {
        g_object_unref(object);
      }
    }
  }

  ElementId root() override { return root_; }

  // Whether a walk found the window gone.
  bool vanished() const { return vanished_; }

  ElementResult<std::vector<ElementId>> find_all(ElementId root, std::size_t limit = SIZE_MAX) override {
    if (abandoned_) {
      return std::unexpected(std::string{"operation abandoned (0x00000000)"});
    }
    if (bus_ != nullptr) {
      std::size_t const failures_before = read_failures_;
      auto order = find_all_in_batches(root, std::min(limit, kWalkLimit));
      // Reads that got no answer may mean the window went away in the middle of the walk: what was read
      // then is part of a window that no longer exists, and is not answered as if it were the window.
      if (read_failures_ > failures_before && window_gone()) {
        vanished_ = true;
        return std::unexpected(std::string{kWindowVanished});
      }
      return order;
    }
    std::vector<ElementId> order;
    std::vector<ElementId> stack{root};
    limit = std::min(limit, kWalkLimit);
    while (!stack.empty() && order.size() < limit && !abandoned_) {
      ElementId const next = stack.back();
      stack.pop_back();
      // What is not shown is left out with everything under it (the items of a closed menu, a hidden
      // page): the walk's budget goes to what the window shows. The session's own root is always walked.
      if (next != root && hidden_subtree(next)) {
        continue;
      }
      order.push_back(next);
      gint count = 0;
      if (auto const known = child_counts_.find(next); known != child_counts_.end()) {
        count = known->second;
      } else {
        GError* error = nullptr;
        count = atspi_accessible_get_child_count(obj(next), &error);
        if (error != nullptr) {
          g_error_free(error);
          continue;
        }
      }
      std::vector<ElementId> children;
      for (gint i = 0; i < count && i < static_cast<gint>(kWalkLimit); ++i) {
        if (AtspiAccessible* child = atspi_accessible_get_child_at_index(obj(next), i, nullptr)) {
          children.push_back(add(child));
          walk_parents_.emplace(children.back(), next);
        }
      }
      walk_children_.insert_or_assign(next, children);
      prefetch_states(children);
      stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    return order;
  }

  std::optional<ElementId> find_first_by_automation_id(ElementId root, std::string const& automation_id) override {
    auto const all = find_all(root);
    if (!all) {
      return std::nullopt;
    }
    for (ElementId const element : *all) {
      if (this->automation_id(element) == automation_id) {
        return element;
      }
    }
    return std::nullopt;
  }

  std::optional<ElementId> parent(ElementId element) override {
    if (abandoned_ || element == root_) {
      return std::nullopt;  // the window is the top of its session's tree
    }
    // An element reached by a walk has the parent it was found under. GTK lists a menu's items as children
    // of the item that opens it, but gives them the menu itself as parent, which no walk reaches: an open
    // menu's items would otherwise hang from nothing in the outline.
    if (auto const walked = walk_parents_.find(element); walked != walk_parents_.end()) {
      return walked->second;
    }
    AtspiAccessible* parent = atspi_accessible_get_parent(obj(element), nullptr);
    if (parent == nullptr) {
      return std::nullopt;
    }
    return add(parent);
  }

  ElementResult<ElementId> element_at_point(std::int32_t x, std::int32_t y) override {
    ElementId current = root_;
    // Down through the children that hold the point, to the deepest element.
    for (int depth = 0; depth < 256 && !abandoned_; ++depth) {
      GError* error = nullptr;
      AtspiAccessible* next = atspi_component_get_accessible_at_point(ATSPI_COMPONENT(obj(current)), x, y,
                                                                      ATSPI_COORD_TYPE_SCREEN, &error);
      if (error != nullptr) {
        if (depth == 0) {
          return std::unexpected(error_text(error));
        }
        g_error_free(error);
        break;
      }
      if (next == nullptr) {
        break;
      }
      ElementId const id = add(next);
      if (id == current) {
        break;
      }
      current = id;
    }
    if (current == root_ && !holds(root_, x, y)) {
      return std::unexpected(std::string{"no element at the point (0x00000000)"});
    }
    return current;
  }

  std::optional<std::vector<std::int32_t>> runtime_id(ElementId element) override {
    if (abandoned_) {
      return std::nullopt;
    }
    if (auto const known = runtime_ids_.find(element); known != runtime_ids_.end()) {
      return known->second;
    }
    // The process is that of the element's application, read once per application: a page's elements in a
    // web view belong to its web process.
    auto known_pid = pids_.find(buses_[element]);
    if (known_pid == pids_.end()) {
      AtspiAccessible* object = obj(element);
      if (object == nullptr) {
        return std::nullopt;
      }
      GError* error = nullptr;
      guint const read = atspi_accessible_get_process_id(object, &error);
      if (error != nullptr) {
        g_error_free(error);
        return std::nullopt;
      }
      known_pid = pids_.emplace(buses_[element], read).first;
    }
    guint const pid = known_pid->second;
    std::int64_t const number = path_number(paths_[element].c_str());
    std::vector<std::int32_t> id{static_cast<std::int32_t>(pid), static_cast<std::int32_t>(number)};
    runtime_ids_.emplace(element, id);
    return id;
  }

  std::optional<std::string> role(ElementId element) override {
    if (abandoned_) {
      return std::nullopt;
    }
    auto const role = raw_role(element);
    if (!role) {
      return std::nullopt;
    }
    return atspi_role_name(*role);
  }

  std::optional<std::string> name(ElementId element) override {
    if (auto const known = names_.find(element); known != names_.end() && !abandoned_) {
      return known->second;
    }
    return read_text([&](GError** e) { return atspi_accessible_get_name(obj(element), e); });
  }
  std::optional<std::string> automation_id(ElementId element) override {
    if (auto const known = automation_ids_.find(element); known != automation_ids_.end() && !abandoned_) {
      return known->second;
    }
    return read_text([&](GError** e) { return atspi_accessible_get_accessible_id(obj(element), e); });
  }
  std::optional<std::string> class_name(ElementId element) override {
    if (abandoned_) {
      return std::nullopt;
    }
    if (auto const known = class_attributes_.find(element); known != class_attributes_.end()) {
      return known->second.value_or(window_.toolkit_name);
    }
    if (GHashTable* attributes = atspi_accessible_get_attributes(obj(element), nullptr)) {
      auto const* value = static_cast<char const*>(g_hash_table_lookup(attributes, "class"));
      std::optional<std::string> found = value ? std::optional<std::string>(value) : std::nullopt;
      g_hash_table_unref(attributes);
      if (found) {
        return bounded_text(*found);
      }
    }
    return window_.toolkit_name;
  }

  ElementResult<ElementRect> bounds(ElementId element) override {
    if (abandoned_) {
      return std::unexpected(std::string{"operation abandoned (0x00000000)"});
    }
    if (auto const known = bounds_.find(element); known != bounds_.end()) {
      return known->second;
    }
    GError* error = nullptr;
    AtspiRect* rect = atspi_component_get_extents(ATSPI_COMPONENT(obj(element)), extents_coordinates(), &error);
    if (rect == nullptr || error != nullptr) {
      g_free(rect);
      return std::unexpected(error_text(error));
    }
    ElementRect const result = placed(rect->x, rect->y, rect->width, rect->height);
    g_free(rect);
    bounds_.emplace(element, result);
    return result;
  }

  AtspiCoordType extents_coordinates() const {
    return window_.rules.window_relative_extents ? ATSPI_COORD_TYPE_WINDOW : ATSPI_COORD_TYPE_SCREEN;
  }
  // Extents as the toolkit gave them, on the screen: window-relative ones are placed at the window's content
  // origin, which X knows.
  ElementRect placed(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) const {
    bool const relative = window_.rules.window_relative_extents;
    std::int64_t const left = std::int64_t{x} + (relative ? origin_x_ : 0);
    std::int64_t const top = std::int64_t{y} + (relative ? origin_y_ : 0);
    auto const clamp32 = [](std::int64_t v) {
      return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
    };
    return ElementRect{clamp32(left), clamp32(top), clamp32(left + width), clamp32(top + height)};
  }

  // The walk of `find_all`: an element's children are asked for as soon as its own reads (states, interfaces,
  // child count) are in and show it is shown and has any, and each child's reads as soon as its parent's
  // list is, all over one stream of calls; so a tree costs about a round trip a level, and no level waits
  // for the slowest element of the one above. The pre-order walk is then made from what was found.
  // Discovery stops past `limit` elements found beyond the first 4096, so a huge tree is read in part
  // rather than whole; what it left unread counts as having no children.
  std::vector<ElementId> find_all_in_batches(ElementId root, std::size_t limit) {
    std::size_t const cap = std::max<std::size_t>(limit, 4096);
    std::size_t found = 1;
    seed_from_cache(root);
    BatchReader batch(peers_, abandoned_);
    std::unordered_set<ElementId> asked;  // elements whose children were asked for
    std::function<void(ElementId)> expand;
    // Elements whose reads are in, to be walked on from here: a loop rather than a call from the reads' end,
    // as the reads of a cached tree are all known at once and the calls would nest as deep as the tree.
    std::vector<ElementId> ready;
    bool draining = false;
    auto const drain = [&] {
      if (draining) {
        return;
      }
      draining = true;
      while (!ready.empty()) {
        ElementId const child = ready.back();
        ready.pop_back();
        auto const count = child_counts_.find(child);
        bool const parent_of_some = count == child_counts_.end() || count->second > 0;
        if (parent_of_some && !walk_children_.contains(child) && !hidden_subtree(child)) {
          expand(child);
        }
      }
      draining = false;
    };
    auto const take_children = [&](ElementId parent, std::vector<ElementId> children) {
      if (found >= cap || abandoned_) {
        return;
      }
      for (ElementId const child : children) {
        walk_parents_.emplace(child, parent);
      }
      found += children.size();
      walk_children_.insert_or_assign(parent, children);
      for (ElementId const child : children) {
        add_walk_reads(batch, child, [&, child] {
          ready.push_back(child);
          drain();
        });
      }
    };
    expand = [&](ElementId parent) {
      if (found >= cap || abandoned_ || !asked.insert(parent).second) {
        return;
      }
      if (auto const cached = cached_children_.find(parent); cached != cached_children_.end()) {
        take_children(parent, cached->second);  // the cache gave them
        return;
      }
      batch.add(buses_[parent].c_str(), paths_[parent].c_str(), "org.a11y.atspi.Accessible", "GetChildren",
                Arguments{}, "a(so)", [&, parent](sd_bus_message* reply) {
                  if (abandoned_) {
                    return;
                  }
                  std::vector<ElementId> children;
                  // The references, pointing into the answer, up to the walk's limit; none where it is unreadable.
                  std::vector<std::pair<char const*, char const*>> references;
                  bool const list = reply != nullptr && read_references(reply, references);
                  gsize const listed = references.size();
                  // An embedding (WebKit's socket, which holds the page of another process) counts a child that
                  // its GetChildren leaves out: there libatspi's own reads, which follow the embedding, are used.
                  auto const counted = child_counts_.find(parent);
                  bool const complete = counted == child_counts_.end() || listed >= static_cast<gsize>(counted->second);
                  if (list && complete) {
                    for (gsize c = 0; c < listed; ++c) {
                      auto const [name, path] = references[c];
                      // A null reference (an empty name or path) names no element.
                      if (name == nullptr || path == nullptr || *name == '\0' || *path == '\0' ||
                          std::strcmp(path, "/org/a11y/atspi/null") == 0) {
                        continue;
                      }
                      children.push_back(add_found(name, path, parent, static_cast<gint>(c)));
                    }
                  } else if (AtspiAccessible* object = obj(parent)) {
                    // No GetChildren here: one child at a time, as libatspi reads them.
                    gint const count = atspi_accessible_get_child_count(object, nullptr);
                    for (gint c = 0; c < count && c < static_cast<gint>(kWalkLimit); ++c) {
                      if (AtspiAccessible* child = atspi_accessible_get_child_at_index(object, c, nullptr)) {
                        children.push_back(add(child));
                      }
                    }
                  }
                  take_children(parent, std::move(children));
                });
    };
    // The session's own root is walked whatever its states say.
    add_walk_reads(batch, root, [&] { expand(root); }, true);
    batch.run();
    read_failures_ += batch.failures();
    // The pre-order walk of what was found, hidden subtrees left out as the one-by-one walk leaves them.
    std::vector<ElementId> order;
    std::vector<ElementId> stack{root};
    while (!stack.empty() && order.size() < limit && !abandoned_) {
      ElementId const next = stack.back();
      stack.pop_back();
      if (next != root && hidden_subtree(next)) {
        continue;
      }
      order.push_back(next);
      if (auto const children = walk_children_.find(next); children != walk_children_.end()) {
        stack.insert(stack.end(), children->second.rbegin(), children->second.rend());
      }
    }
    return order;
  }

  // Reads what the records of `elements` need, in one batch: role, states, name, accessible id,
  // attributes, extents and actions. What does not answer is read again one call at a time when asked for.
  void prefetch(std::span<ElementId const> elements) override {
    if (bus_ == nullptr || abandoned_) {
      return;
    }
    BatchReader batch(peers_, abandoned_);
    // The reads that depend on what the element offers: its extents (Component) and actions (Action).
    auto const add_offered = [&](ElementId element) {
      char const* bus_name = buses_[element].c_str();
      char const* path = paths_[element].c_str();
      if (implements(element, "Component") && !bounds_.contains(element)) {
        batch.add(bus_name, path, "org.a11y.atspi.Component", "GetExtents",
                  Arguments::uint32(static_cast<std::uint32_t>(extents_coordinates())), "(iiii)", [this, element](sd_bus_message* reply) {
                    std::int32_t x = 0, y = 0, w = 0, h = 0;
                    if (reply != nullptr && sd_bus_message_read(reply, "(iiii)", &x, &y, &w, &h) > 0) {
                      bounds_.emplace(element, placed(x, y, w, h));
                    }
                  });
      }
      if (implements(element, "Action") && !action_counts_.contains(element)) {
        // The first action's name first, as most elements have one action or their first is the press
        // action: an element whose first action is the press action has one at least, and the number of its
        // actions is needed only for more than whether it has any. The count is asked where it is not.
        auto const add_count = [this, &batch, element] {
          batch.add(buses_[element].c_str(), paths_[element].c_str(), "org.freedesktop.DBus.Properties", "Get",
                    Arguments::texts("org.a11y.atspi.Action", "NActions"), "v", [this, element](sd_bus_message* reply) {
                      std::int32_t count = 0;
                      if (reply != nullptr && read_variant(reply, 'i', count)) {
                        action_counts_.emplace(element, std::max<gint>(0, count));
                      }
                    });
        };
        if (first_actions_.contains(element)) {
          add_count();
        } else {
          // May answer with an error where there are no actions, which says nothing of the window.
          batch.add(bus_name, path, "org.a11y.atspi.Action", "GetName", Arguments::int32(0), "s",
                    [this, element, add_count](sd_bus_message* reply) {
                      std::string name;
                      if (reply != nullptr && read_string(reply, name)) {
                        if (is_press_action(name)) {
                          action_counts_.emplace(element, 1);  // one at least: only compared with none from here on
                        }
                        first_names_.insert_or_assign(element, std::move(name));
                      }
                      if (!abandoned_ && !action_counts_.contains(element)) {
                        add_count();
                      }
                    }, BatchReader::Expect::may_fail);
        }
      }
    };
    for (ElementId const element : elements) {
      if (buses_[element].empty() || paths_[element].empty()) {
        continue;
      }
      char const* bus_name = buses_[element].c_str();
      char const* path = paths_[element].c_str();
      if (!roles_.contains(element)) {
        batch.add(bus_name, path, "org.a11y.atspi.Accessible", "GetRole", Arguments{}, "u", [this, element](sd_bus_message* reply) {
          std::uint32_t role = 0;
          if (reply != nullptr && sd_bus_message_read_basic(reply, 'u', &role) > 0) {
            roles_.emplace(element, static_cast<AtspiRole>(role));
          }
        });
      }
      add_state_read(batch, element);
      auto const property = [&](char const* name, std::unordered_map<ElementId, std::string>& into) {
        batch.add(bus_name, path, "org.freedesktop.DBus.Properties", "Get", Arguments::texts("org.a11y.atspi.Accessible", name),
                  "v", [&into, element](sd_bus_message* reply) {
                    if (reply == nullptr) {
                      into.emplace(element, std::string{});  // as a failed read reads: the empty text
                      return;
                    }
                    std::string value;
                    if (read_variant(reply, 's', value)) {
                      into.emplace(element, std::move(value));
                    }
                  });
      };
      if (!names_.contains(element)) {
        property("Name", names_);
      }
      if (!automation_ids_.contains(element)) {
        property("AccessibleId", automation_ids_);
      }
      batch.add(bus_name, path, "org.a11y.atspi.Accessible", "GetAttributes", Arguments{}, "a{ss}",
                [this, element](sd_bus_message* reply) {
                  if (reply == nullptr) {
                    return;
                  }
                  bool readable = false;
                  std::optional<std::string> value = read_attribute(reply, "class", readable);
                  if (readable) {
                    class_attributes_.emplace(element, std::move(value));
                  }
                });
      // The interfaces are read here rather than in the walk, which finds more elements than a look's
      // records; what depends on them is asked as soon as they are in.
      if (interfaces_.contains(element)) {
        add_offered(element);
      } else {
        batch.add(bus_name, path, "org.a11y.atspi.Accessible", "GetInterfaces", Arguments{}, "as",
                  [this, element, &add_offered](sd_bus_message* reply) {
                    take_interfaces(element, reply);
                    if (!abandoned_) {
                      add_offered(element);
                    }
                  });
      }
    }
    batch.run();
    // Then the further actions' names (not the localized ones GetActions gives), for the press action of the
    // elements that may be invoked: not of a check box (toggled) or an entry (whose action is its Enter key),
    // and not where the first action is the press action already.
    std::vector<std::pair<ElementId, std::vector<std::string>>> named;
    for (ElementId const element : elements) {
      auto const count = action_counts_.find(element);
      if (count == action_counts_.end() || count->second <= 0 || press_actions_.contains(element)) {
        continue;
      }
      auto const first = first_names_.find(element);
      if (first != first_names_.end()) {
        first_actions_.emplace(element, first->second);
        if (is_press_action(first->second)) {
          press_actions_.emplace(element, 0);
          continue;
        }
        if (count->second == 1) {
          press_actions_.emplace(element, std::nullopt);
          continue;
        }
        if (checkable(element) || editable(element)) {
          continue;  // its press action, if ever needed, is read then
        }
      }
      named.emplace_back(element, std::vector<std::string>(static_cast<std::size_t>(std::min<gint>(count->second, 32))));
      if (first != first_names_.end()) {
        named.back().second.front() = first->second;
      }
    }
    // The interfaces of the records' children that are no records here (hidden ones among them): a record's
    // scroll check looks at each child's interfaces, and a hidden scroll bar is one still.
    for (ElementId const element : elements) {
      auto const rect = bounds_.find(element);
      if (rect == bounds_.end() || rect->second.right <= rect->second.left || rect->second.bottom <= rect->second.top ||
          offscreen(element).value_or(true)) {
        continue;  // no record
      }
      auto const children = walk_children_.find(element);
      if (children == walk_children_.end()) {
        continue;
      }
      for (std::size_t i = 0; i < children->second.size() && i < 64; ++i) {
        ElementId const child = children->second[i];
        if (!interfaces_.contains(child) && oriented(child) && !buses_[child].empty() && !paths_[child].empty()) {
          batch.add(buses_[child].c_str(), paths_[child].c_str(), "org.a11y.atspi.Accessible", "GetInterfaces", Arguments{}, "as",
                    [this, child](sd_bus_message* reply) { take_interfaces(child, reply); });
        }
      }
    }
    for (auto& [element, names] : named) {
      for (std::size_t i = first_names_.contains(element) ? 1 : 0; i < names.size(); ++i) {
        batch.add(buses_[element].c_str(), paths_[element].c_str(), "org.a11y.atspi.Action", "GetName",
                  Arguments::int32(static_cast<std::int32_t>(i)), "s", [&names, i](sd_bus_message* reply) {
                    if (reply != nullptr) {
                      (void)read_string(reply, names[i]);
                    }
                  });
      }
    }
    batch.run();
    // Records read from a window that went away meanwhile are no records of it.
    if (batch.failures() > 0 && window_gone()) {
      vanished_ = true;
    }
    for (auto const& [element, names] : named) {
      std::optional<gint> press;
      for (std::size_t i = 0; i < names.size() && !press; ++i) {
        if (is_press_action(names[i])) {
          press = static_cast<gint>(i);
        }
      }
      press_actions_.emplace(element, press);
      first_actions_.emplace(element, names.front());
    }
  }

  // The walk's reads of `elements` in one batch, for those not read yet.
  void prefetch_states(std::vector<ElementId> const& elements) {
    if (bus_ == nullptr || abandoned_ || elements.empty()) {
      return;
    }
    BatchReader batch(peers_, abandoned_);
    for (ElementId const element : elements) {
      add_walk_reads(batch, element, nullptr);
    }
    batch.run();
    read_failures_ += batch.failures();
  }

  // Adds what the walk reads of `element` and does not know yet: its states first, then, unless they show it
  // hidden, all the Accessible's properties at once (the child count the walk needs, and the name and
  // accessible id a record needs, in one call rather than three). A hidden element is left out of the walk
  // with everything under it, so its states are all it needs (and its extents, where the states alone do
  // not say): a fifth of a web page's elements are hidden. The interfaces are the records' to read, as the
  // walk finds more elements than a look makes records of. `whole`: read the rest whatever the states say
  // (the walk's own root). `then` runs once they have all answered, at once when nothing was asked.
  void add_walk_reads(BatchReader& batch, ElementId element, std::function<void()> then, bool whole = false) {
    if (buses_[element].empty() || paths_[element].empty()) {
      if (then) {
        then();
      }
      return;
    }
    auto const left = std::make_shared<int>(0);
    auto const after = std::make_shared<std::function<void()>>(std::move(then));
    auto const counted = [left, after](std::function<void(sd_bus_message*)> take) {
      ++*left;
      return [take = std::move(take), left, after](sd_bus_message* reply) {
        take(reply);
        if (--*left == 0 && *after) {
          (*after)();
        }
      };
    };
    // Adds the reads past the states; from a state read's answer, before its count is taken down.
    auto const rest = [this, &batch, element, counted] {
      if (!child_counts_.contains(element)) {
        batch.add(buses_[element].c_str(), paths_[element].c_str(), "org.freedesktop.DBus.Properties", "GetAll", Arguments::text("org.a11y.atspi.Accessible"),
                  "a{sv}", counted([this, element](sd_bus_message* reply) { take_properties(element, reply); }));
      }
    };
    auto const after_states = [this, &batch, element, counted, whole, rest] {
      if (whole) {
        rest();
        return;
      }
      if (hidden_by_states(element)) {
        return;
      }
      auto const s = states_.find(element);
      if (s == states_.end() || has(s->second, ATSPI_STATE_SHOWING) || has(s->second, ATSPI_STATE_VISIBLE) || bounds_.contains(element)) {
        rest();
        return;
      }
      // Neither SHOWING nor VISIBLE: whether it is hidden is up to its rectangle (most of a web page's
      // hidden elements), read here with the rest of the walk rather than alone when the walk goes on.
      batch.add(buses_[element].c_str(), paths_[element].c_str(), "org.a11y.atspi.Component", "GetExtents",
                Arguments::uint32(static_cast<std::uint32_t>(extents_coordinates())), "(iiii)",
                counted([this, element, rest](sd_bus_message* reply) {
                  std::int32_t x = 0, y = 0, w = 0, h = 0;
                  if (reply != nullptr && sd_bus_message_read(reply, "(iiii)", &x, &y, &w, &h) > 0) {
                    bounds_.emplace(element, placed(x, y, w, h));
                  } else {
                    no_extents_.insert(element);
                  }
                  if (!abandoned_ && !hidden_subtree(element)) {
                    rest();
                  }
                }),
                BatchReader::Expect::may_fail);  // as in the one-at-a-time check, an element without extents is hidden
    };
    if (!states_.contains(element)) {
      batch.add(buses_[element].c_str(), paths_[element].c_str(), "org.a11y.atspi.Accessible", "GetState", Arguments{}, "au",
                counted([this, element, after_states](sd_bus_message* reply) {
                  take_states(element, reply);
                  if (!abandoned_) {
                    after_states();
                  }
                }));
    } else {
      after_states();
    }
    if (*left == 0 && *after) {
      (*after)();
    }
  }

  // Whether the states read show the element hidden with everything under it, as `hidden_subtree` finds it
  // from them alone; false where that takes more (no states read, or neither SHOWING nor VISIBLE).
  // `offscreen` reads nothing once the states are in.
  bool hidden_by_states(ElementId element) {
    auto const s = states_.find(element);
    if (s == states_.end()) {
      return false;
    }
    return (has(s->second, ATSPI_STATE_SHOWING) || has(s->second, ATSPI_STATE_VISIBLE)) && offscreen(element).value_or(false);
  }

  void take_interfaces(ElementId element, sd_bus_message* reply) {
    if (reply == nullptr || sd_bus_message_enter_container(reply, 'a', "s") <= 0) {
      return;
    }
    std::vector<std::string> names;
    while (names.size() < kInterfaceNames) {
      char const* name = nullptr;
      int const read = sd_bus_message_read_basic(reply, 's', &name);
      if (read < 0) {
        return;
      }
      if (read == 0) {
        break;
      }
      names.push_back(atspi_interface_name(name ? name : ""));
    }
    interfaces_.emplace(element, std::move(names));
  }

  // The Accessible's properties the walk and the records use, from GetAll's a{sv}: the first entry of each
  // name, where it holds the type it should.
  void take_properties(ElementId element, sd_bus_message* reply) {
    if (reply == nullptr || sd_bus_message_enter_container(reply, 'a', "{sv}") <= 0) {
      return;
    }
    std::optional<std::int32_t> count;
    std::optional<std::string> name;
    std::optional<std::string> accessible_id;
    for (std::size_t entry = 0; entry < 4096; ++entry) {
      if (sd_bus_message_enter_container(reply, 'e', "sv") <= 0) {
        break;
      }
      char const* key = nullptr;
      if (sd_bus_message_read_basic(reply, 's', &key) <= 0 || key == nullptr) {
        return;
      }
      std::string_view const which = key;
      bool read = false;
      if (which == "ChildCount" && !count) {
        std::int32_t value = 0;
        read = read_variant(reply, 'i', value);
        if (read) {
          count = value;
        }
      } else if (which == "Name" && !name) {
        std::string value;
        read = read_variant(reply, 's', value);
        if (read) {
          name = std::move(value);
        }
      } else if (which == "AccessibleId" && !accessible_id) {
        std::string value;
        read = read_variant(reply, 's', value);
        if (read) {
          accessible_id = std::move(value);
        }
      }
      if (!read && sd_bus_message_at_end(reply, false) == 0) {
        char type = 0;
        if (sd_bus_message_peek_type(reply, &type, nullptr) > 0 && type == 'v' && sd_bus_message_skip(reply, "v") < 0) {
          return;
        }
      }
      if (sd_bus_message_exit_container(reply) < 0) {
        return;
      }
    }
    if (count) {
      child_counts_.emplace(element, std::max<std::int32_t>(0, *count));
    }
    if (name) {
      names_.emplace(element, std::move(*name));
    }
    if (accessible_id) {
      automation_ids_.emplace(element, std::move(*accessible_id));
    }
  }

  void take_states(ElementId element, sd_bus_message* reply) {
    void const* bits = nullptr;
    std::size_t size = 0;
    if (reply == nullptr || sd_bus_message_read_array(reply, 'u', &bits, &size) < 0) {
      return;
    }
    std::array<std::uint32_t, 2> both{};
    if (bits != nullptr && size > 0) {
      std::memcpy(both.data(), bits, std::min(size, sizeof(both)));
    }
    states_.emplace(element, states_of(both));
  }

  void add_state_read(BatchReader& batch, ElementId element) {
    if (states_.contains(element) || buses_[element].empty() || paths_[element].empty()) {
      return;
    }
    batch.add(buses_[element].c_str(), paths_[element].c_str(), "org.a11y.atspi.Accessible", "GetState",
              Arguments{}, "au", [this, element](sd_bus_message* reply) { take_states(element, reply); });
  }

  // The states as AT-SPI sends them, a bit per state: two words, the first holding states 0 to 31.
  static std::uint64_t states_of(std::array<std::uint32_t, 2> const& words) {
    return std::uint64_t{words[0]} | (std::uint64_t{words[1]} << 32);
  }

  // One GetItems of the application's cache, where its toolkit keeps one that holds the tree (GTK 4): the tree and each
  // object's role, name, states, interfaces and child count in one message, in place of a few calls an
  // element. A parent's children are taken from it only where the cache holds exactly as many, at indexes 0
  // to n-1, as the parent counts; the others (an embedding, objects the cache has not seen yet) are walked,
  // and so is an element that manages its descendants (a list or table making its rows on demand), whose
  // count the cache does not give. A reply over the bounds, late or of another form leaves the whole walk to
  // the batched reads.
  void seed_from_cache(ElementId root) {
    if (cache_tried_ || buses_[root].empty() || !window_.rules.cache_holds_tree) {
      return;
    }
    cache_tried_ = true;
    // One call, over GDBus: its decoding and bounds are those of the cache's reader.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, buses_[root].c_str(), "/org/a11y/atspi/cache", "org.a11y.atspi.Cache", "GetItems",
                                                  nullptr, G_VARIANT_TYPE(kCacheReplyType), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  kCacheTimeoutMs, nullptr, &error);
    g_clear_error(&error);
    std::optional<std::vector<CacheItem>> items = decode_cache_items(reply);
    if (reply != nullptr) {
      g_variant_unref(reply);
    }
    if (!items || abandoned_) {
      return;
    }
    std::unordered_map<ElementId, std::vector<std::pair<std::int32_t, ElementId>>> listed;
    for (CacheItem& item : *items) {
      ElementId const element = named(item.bus_name, item.path);
      roles_.try_emplace(element, static_cast<AtspiRole>(item.role));
      names_.try_emplace(element, std::move(item.name));
      states_.try_emplace(element, states_of(item.states));
      interfaces_.try_emplace(element, std::move(item.interfaces));
      bool const manages = ((item.states[ATSPI_STATE_MANAGES_DESCENDANTS / 32] >> (ATSPI_STATE_MANAGES_DESCENDANTS % 32)) & 1U) != 0;
      if (!manages) {
        child_counts_.try_emplace(element, std::max<std::int32_t>(0, item.child_count));
      }
      if (!item.parent_bus_name.empty() && !item.parent_path.empty() && item.parent_path != "/org/a11y/atspi/null") {
        listed[named(item.parent_bus_name, item.parent_path)].emplace_back(item.index_in_parent, element);
      }
    }
    for (auto& [parent, children] : listed) {
      auto const counted = child_counts_.find(parent);
      if (counted == child_counts_.end() || static_cast<std::size_t>(counted->second) != children.size()) {
        continue;
      }
      std::ranges::sort(children);
      bool whole = true;
      for (std::size_t i = 0; i < children.size() && whole; ++i) {
        whole = children[i].first == static_cast<std::int32_t>(i);
      }
      if (!whole) {
        continue;
      }
      std::vector<ElementId> ids;
      ids.reserve(children.size());
      for (auto const& [index, child] : children) {
        found_at_.try_emplace(child, std::pair{parent, static_cast<gint>(index)});
        ids.push_back(child);
      }
      cached_children_.emplace(parent, std::move(ids));
    }
    // A counted leaf the cache lists no child of is complete too.
    for (auto const& [element, count] : child_counts_) {
      if (count == 0) {
        cached_children_.try_emplace(element);
      }
    }
  }

  // Whether the session's window is gone: its application left the bus, the object is no more, or it says
  // it is defunct.
  bool window_gone() {
    if (abandoned_ || buses_[root_].empty()) {
      return false;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, buses_[root_].c_str(), paths_[root_].c_str(), "org.a11y.atspi.Accessible",
                                                  "GetState", nullptr, G_VARIANT_TYPE("(au)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
      // NoReply is the bus daemon's answer for an application that left without replying; a timeout of ours
      // (G_IO_ERROR_TIMED_OUT) or our own closed connection (G_IO_ERROR_CLOSED) says nothing of the window.
      bool const gone = error != nullptr && error->domain == G_DBUS_ERROR &&
                        (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
                         error->code == G_DBUS_ERROR_UNKNOWN_OBJECT || error->code == G_DBUS_ERROR_UNKNOWN_METHOD ||
                         error->code == G_DBUS_ERROR_NO_REPLY || error->code == G_DBUS_ERROR_DISCONNECTED);
      g_clear_error(&error);
      return gone;
    }
    GVariant* words = g_variant_get_child_value(reply, 0);
    gsize count = 0;
    auto const* bits = static_cast<guint32 const*>(g_variant_get_fixed_array(words, &count, sizeof(guint32)));
    bool const defunct = count > 0 && ((bits[0] >> ATSPI_STATE_DEFUNCT) & 1U) != 0;
    g_variant_unref(words);
    g_variant_unref(reply);
    return defunct;
  }

  std::optional<bool> offscreen(ElementId element) override {
    auto const s = states(element);
    if (!s) {
      return std::nullopt;
    }
    if (!window_.rules.showing_marks_visibility) {
      return !has(*s, ATSPI_STATE_VISIBLE);
    }
    return !has(*s, ATSPI_STATE_SHOWING) || !has(*s, ATSPI_STATE_VISIBLE);
  }
  std::optional<bool> enabled(ElementId element) override { return state(element, ATSPI_STATE_ENABLED); }
  std::optional<bool> keyboard_focusable(ElementId element) override { return state(element, ATSPI_STATE_FOCUSABLE); }
  std::optional<bool> password(ElementId element) override {
    if (abandoned_) {
      return std::nullopt;
    }
    return raw_role(element) == ATSPI_ROLE_PASSWORD_TEXT;
  }

  bool has_pattern(ElementId element, ElementPattern pattern) override {
    if (abandoned_) {
      return false;
    }
    switch (pattern) {
      case ElementPattern::invoke:
        // A check box is toggled, not invoked, even though its action is a click; an entry's "activate" is
        // its Enter key, which would submit what the caller meant to click into.
        return !checkable(element) && !editable(element) && press_action(element).has_value();
      case ElementPattern::toggle:
        return checkable(element);
      case ElementPattern::selection_item: {
        // Whether the parent offers Selection is known from its interfaces; its libatspi object, which
        // costs a call to make, is needed only to select.
        auto const up = parent(element);
        return up && implements(*up, "Selection");
      }
      case ElementPattern::expand_collapse:
        return state(element, ATSPI_STATE_EXPANDABLE).value_or(false);
      case ElementPattern::legacy:
        return action_count(element) > 0;
      case ElementPattern::value:
        return value_pattern(element).has_value();
      case ElementPattern::text:
        // Every GTK label offers Text to be read; only what can be typed into or is a document counts, as a
        // static text is no target for a value.
        return implements(element, "Text") && (editable(element) || is_document(element));
      case ElementPattern::scroll:
        return scroll_bar(element).has_value();
    }
    return false;
  }

  std::optional<ValuePattern> value_pattern(ElementId element) override {
    if (abandoned_) {
      return std::nullopt;
    }
    if (auto const known = values_.find(element); known != values_.end()) {
      return known->second;
    }
    auto read = read_value_pattern(element);
    if (!abandoned_) {
      values_.emplace(element, read);
    }
    return read;
  }

  std::optional<ValuePattern> read_value_pattern(ElementId element) {
    bool const editable = state(element, ATSPI_STATE_EDITABLE).value_or(false);
    if (implements(element, "Text") && editable) {
      return ValuePattern{whole_text(element), false};
    }
    if (implements(element, "Value")) {
      // The libatspi object is made only here: making it costs a call to the application.
      AtspiAccessible* object = obj(element);
      if (object == nullptr) {
        return ValuePattern{std::nullopt, false};
      }
      GError* error = nullptr;
      double const value = atspi_value_get_current_value(ATSPI_VALUE(object), &error);
      if (error != nullptr) {
        g_error_free(error);
        return ValuePattern{std::nullopt, false};
      }
      return ValuePattern{fmt::format("{}", value), false};
    }
    return std::nullopt;
  }

  std::optional<std::string> whole_text(ElementId element) override {
    if (abandoned_ || !implements(element, "Text")) {
      return std::nullopt;
    }
    AtspiText* text = ATSPI_TEXT(obj(element));
    GError* error = nullptr;
    gint const count = atspi_text_get_character_count(text, &error);
    if (error != nullptr) {
      g_error_free(error);
      return std::nullopt;
    }
    return read_text([&](GError** e) { return atspi_text_get_text(text, 0, count, e); });
  }

  std::optional<std::string> default_action(ElementId element) override {
    if (action_count(element) <= 0 || editable(element)) {  // an entry's only action is its Enter key
      return std::nullopt;
    }
    if (auto const known = first_actions_.find(element); known != first_actions_.end() && !abandoned_) {
      return known->second;
    }
    return read_text([&](GError** e) { return atspi_action_get_action_name(ATSPI_ACTION(obj(element)), 0, e); });
  }

  ElementResult<void> set_focus(ElementId element) override {
    return call([&](GError** e) { return atspi_component_grab_focus(ATSPI_COMPONENT(obj(element)), e); });
  }
  ElementResult<void> invoke(ElementId element) override {
    return do_action(element, press_action(element).value_or(0));
  }
  ElementResult<void> toggle(ElementId element) override { return do_action(element, press_action(element).value_or(0)); }
  std::optional<ToggleState> toggle_state(ElementId element) override {
    auto const s = states(element);
    if (!s) {
      return std::nullopt;
    }
    return has(*s, ATSPI_STATE_INDETERMINATE) ? ToggleState::indeterminate
           : has(*s, ATSPI_STATE_CHECKED)     ? ToggleState::on
                                              : ToggleState::off;
  }
  ElementResult<void> select(ElementId element) override {
    AtspiSelection* selection = parent_selection(element);
    if (selection == nullptr) {
      return std::unexpected(std::string{"no selection (0x00000000)"});
    }
    gint const index = atspi_accessible_get_index_in_parent(obj(element), nullptr);
    auto result = call([&](GError** e) { return atspi_selection_select_child(selection, index, e); });
    g_object_unref(selection);
    return result;
  }
  std::optional<bool> is_selected(ElementId element) override { return state(element, ATSPI_STATE_SELECTED); }
  ElementResult<void> expand(ElementId element) override { return do_action(element, 0); }
  ElementResult<void> do_default_action(ElementId element) override { return do_action(element, 0); }

  ElementResult<void> scroll(ElementId element, ScrollAmount horizontal, ScrollAmount vertical) override {
    for (auto const& [orientation, amount] : {std::pair{ATSPI_STATE_HORIZONTAL, horizontal}, std::pair{ATSPI_STATE_VERTICAL, vertical}}) {
      if (amount == ScrollAmount::no_amount) {
        continue;
      }
      auto const bar = scroll_bar(element, orientation);
      if (!bar) {
        continue;
      }
      AtspiValue* value = ATSPI_VALUE(obj(*bar));
      GError* error = nullptr;
      double const current = atspi_value_get_current_value(value, &error);
      double const minimum = error ? 0 : atspi_value_get_minimum_value(value, &error);
      double const maximum = error ? 0 : atspi_value_get_maximum_value(value, &error);
      double step = error ? 0 : atspi_value_get_minimum_increment(value, &error);
      if (error != nullptr) {
        return std::unexpected(error_text(error));
      }
      if (step <= 0) {
        step = (maximum - minimum) / 10;
      }
      double const target = std::clamp(current + (amount == ScrollAmount::small_increment ? step : -step), minimum, maximum);
      if (auto done = call([&](GError** e) { return atspi_value_set_current_value(value, target, e); }); !done) {
        return done;
      }
    }
    return {};
  }

  ElementResult<void> set_value(ElementId element, std::string const& value) override {
    AtspiAccessible* object = obj(element);
    if (implements(element, "EditableText")) {
      return call([&](GError** e) {
        return atspi_editable_text_set_text_contents(ATSPI_EDITABLE_TEXT(object), value.c_str(), e);
      });
    }
    if (implements(element, "Value")) {
      char* end = nullptr;
      double const number = std::strtod(value.c_str(), &end);
      if (end == value.c_str()) {
        return std::unexpected(fmt::format("not a number: {} (0x00000000)", value));
      }
      return call([&](GError** e) { return atspi_value_set_current_value(ATSPI_VALUE(object), number, e); });
    }
    return std::unexpected(std::string{"not editable (0x00000000)"});
  }

 private:
  // An element is named by its application's bus name and its object path; libatspi hands out one object
  // per remote element, and an element a batched walk found gets its object only when an operation needs it.
  ElementId add(AtspiAccessible* object) {
    if (auto const found = ids_.find(object); found != ids_.end()) {
      g_object_unref(object);
      return found->second;
    }
    char const* bus_name = object->parent.app != nullptr && object->parent.app->bus_name != nullptr ? object->parent.app->bus_name : "";
    char const* path = object->parent.path != nullptr ? object->parent.path : "";
    if (auto const known = by_key_.find(element_key(bus_name, path)); known != by_key_.end()) {
      if (objects_[known->second] == nullptr) {
        objects_[known->second] = object;
        ids_.emplace(object, known->second);
      } else {
        g_object_unref(object);
      }
      return known->second;
    }
    ElementId const id = objects_.size();
    objects_.push_back(object);
    buses_.emplace_back(bus_name);
    paths_.emplace_back(path);
    by_key_.emplace(element_key(bus_name, path), id);
    ids_.emplace(object, id);
    return id;
  }

  // An element known by its name alone, the `index`th child of `parent`.
  ElementId add_found(std::string const& bus_name, std::string const& path, ElementId parent, gint index) {
    ElementId const id = named(bus_name, path);
    // Named already (by the cache, say) is not yet found: without its place its object could not be made.
    found_at_.try_emplace(id, std::pair{parent, index});
    return id;
  }

  // The element of that name, known already or new (without its libatspi object).
  ElementId named(std::string const& bus_name, std::string const& path) {
    if (auto const known = by_key_.find(element_key(bus_name, path)); known != by_key_.end()) {
      return known->second;
    }
    ElementId const id = objects_.size();
    objects_.push_back(nullptr);
    buses_.push_back(bus_name);
    paths_.push_back(path);
    by_key_.emplace(element_key(bus_name, path), id);
    return id;
  }

  static std::string element_key(std::string_view bus_name, std::string_view path) {
    std::string key(bus_name);
    key += '\n';
    key += path;
    return key;
  }

  // The element's libatspi object, made from its parent's when the walk found it by name; null when the
  // parent no longer has it there.
  AtspiAccessible* obj(ElementId element) {
    if (objects_[element] != nullptr) {
      return objects_[element];
    }
    auto const found = found_at_.find(element);
    if (found == found_at_.end() || abandoned_) {
      return nullptr;
    }
    AtspiAccessible* parent = obj(found->second.first);
    if (parent == nullptr) {
      return nullptr;
    }
    AtspiAccessible* child = atspi_accessible_get_child_at_index(parent, found->second.second, nullptr);
    if (child == nullptr) {
      return nullptr;
    }
    if (child->parent.path == nullptr || paths_[element] != child->parent.path) {
      g_object_unref(child);
      return nullptr;
    }
    objects_[element] = child;
    ids_.emplace(child, element);
    return child;
  }

  template <typename Read>
  std::optional<std::string> read_text(Read read) {
    if (abandoned_) {
      return std::nullopt;
    }
    GError* error = nullptr;
    gchar* text = read(&error);
    if (error != nullptr) {
      g_error_free(error);
      g_free(text);
      return std::nullopt;
    }
    return take_string(text);
  }

  template <typename Call>
  ElementResult<void> call(Call run) {
    if (abandoned_) {
      return std::unexpected(std::string{"operation abandoned (0x00000000)"});
    }
    GError* error = nullptr;
    gboolean const ok = run(&error);
    // An operation may change what was read: states (a toggle), extents (a scroll), values (a write).
    states_.clear();
    bounds_.clear();
    values_.clear();
    if (error != nullptr || !ok) {
      return std::unexpected(error_text(error));
    }
    return {};
  }

  ElementResult<void> do_action(ElementId element, gint index) {
    return call([&](GError** e) { return atspi_action_do_action(ATSPI_ACTION(obj(element)), index, e); });
  }

  gint action_count(ElementId element) {
    if (abandoned_ || !implements(element, "Action")) {
      return 0;
    }
    if (auto const known = action_counts_.find(element); known != action_counts_.end()) {
      return known->second;
    }
    gint const count = atspi_action_get_n_actions(ATSPI_ACTION(obj(element)), nullptr);
    if (!abandoned_) {
      action_counts_.emplace(element, count);
    }
    return count;
  }

  std::optional<gint> press_action(ElementId element) {
    if (auto const known = press_actions_.find(element); known != press_actions_.end()) {
      return known->second;
    }
    std::optional<gint> found;
    gint const count = action_count(element);
    for (gint i = 0; i < count && i < 32 && !found; ++i) {
      auto const name = read_text([&](GError** e) { return atspi_action_get_action_name(ATSPI_ACTION(obj(element)), i, e); });
      if (name && is_press_action(*name)) {
        found = i;
      }
    }
    if (!abandoned_) {
      press_actions_.emplace(element, found);
    }
    return found;
  }

  // A new reference to the Selection of the element's parent, or null.
  AtspiSelection* parent_selection(ElementId element) {
    auto const up = parent(element);
    if (!up || abandoned_) {
      return nullptr;
    }
    return implements(*up, "Selection") ? atspi_accessible_get_selection_iface(obj(*up)) : nullptr;
  }

  std::optional<ElementId> scroll_bar(ElementId element, std::optional<AtspiStateType> orientation = std::nullopt) {
    if (abandoned_) {
      return std::nullopt;
    }
    // The children a walk found are known already; otherwise they are asked for.
    std::vector<ElementId> children;
    if (auto const walked = walk_children_.find(element); walked != walk_children_.end()) {
      children = walked->second;
    } else if (auto const counted = child_counts_.find(element); counted != child_counts_.end() && counted->second == 0) {
      // A leaf the walk counted has no scroll bar; asking libatspi would cost a call or two an element.
    } else {
      gint const count = atspi_accessible_get_child_count(obj(element), nullptr);
      for (gint i = 0; i < count && i < 64; ++i) {
        if (AtspiAccessible* child = atspi_accessible_get_child_at_index(obj(element), i, nullptr)) {
          children.push_back(add(child));
        }
      }
    }
    for (std::size_t i = 0; i < children.size() && i < 64; ++i) {
      ElementId const id = children[i];
      // The states first, then the interfaces, then the role, the last as the one most likely unread.
      if (oriented(id) && implements(id, "Value") && raw_role(id) == ATSPI_ROLE_SCROLL_BAR &&
          (!orientation || state(id, *orientation).value_or(false))) {
        return id;
      }
    }
    return std::nullopt;
  }

  // Whether the element may be a scroll bar by its states: one is horizontal or vertical, and a bar without
  // either is none that `scroll` could move. An element whose states are not read yet may be one.
  bool oriented(ElementId element) const {
    auto const s = states_.find(element);
    return s == states_.end() || has(s->second, ATSPI_STATE_HORIZONTAL) || has(s->second, ATSPI_STATE_VERTICAL);
  }

  // Whether the element and everything under it are off the screen. An element the toolkit marks as not
  // shown is, except one that carries neither SHOWING nor VISIBLE at all and still lies on the window:
  // WebKit's plug, which holds a whole page, and its containers carry no states, while the page is shown.
  bool hidden_subtree(ElementId element) {
    auto const s = states(element);
    if (!s) {
      return true;
    }
    if (!offscreen(element).value_or(true)) {
      return false;
    }
    if (has(*s, ATSPI_STATE_SHOWING) || has(*s, ATSPI_STATE_VISIBLE)) {
      return true;
    }
    if (no_extents_.contains(element)) {
      return true;  // as when `bounds` fails, without asking again one call at a time
    }
    auto const rect = bounds(element);
    auto const window = bounds(root_);
    if (!rect || !window) {
      return true;
    }
    bool const empty = rect->right <= rect->left || rect->bottom <= rect->top;
    bool const apart = rect->right <= window->left || rect->left >= window->right || rect->bottom <= window->top ||
                       rect->top >= window->bottom;
    return empty || apart;
  }

  using States = std::uint64_t;  // a bit per state
  // Read once per element and session: a session is one operation, and each read is a round trip.
  std::optional<States> states(ElementId element) {
    if (abandoned_) {
      return std::nullopt;
    }
    if (auto const known = states_.find(element); known != states_.end()) {
      return known->second;
    }
    AtspiStateSet* set = atspi_accessible_get_state_set(obj(element));
    if (set == nullptr) {
      return std::nullopt;
    }
    GArray* list = atspi_state_set_get_states(set);
    States result = 0;
    for (guint i = 0; list != nullptr && i < list->len; ++i) {
      auto const type = static_cast<unsigned>(g_array_index(list, AtspiStateType, i));
      result |= type < 64 ? std::uint64_t{1} << type : 0;
    }
    if (list != nullptr) {
      g_array_free(list, TRUE);
    }
    g_object_unref(set);
    states_.emplace(element, result);
    return result;
  }

  std::optional<AtspiRole> raw_role(ElementId element) {
    if (abandoned_) {
      return std::nullopt;
    }
    if (auto const known = roles_.find(element); known != roles_.end()) {
      return known->second;
    }
    GError* error = nullptr;
    AtspiRole const role = atspi_accessible_get_role(obj(element), &error);
    if (error != nullptr) {
      g_error_free(error);
      return std::nullopt;
    }
    roles_.emplace(element, role);
    return role;
  }
  static bool has(States s, AtspiStateType type) {
    auto const bit = static_cast<unsigned>(type);
    return bit < 64 && ((s >> bit) & 1U) != 0;
  }
  std::optional<bool> state(ElementId element, AtspiStateType type) {
    auto const s = states(element);
    return s ? std::optional<bool>(has(*s, type)) : std::nullopt;
  }

  bool holds(ElementId element, std::int32_t x, std::int32_t y) {
    auto const r = bounds(element);
    return r && x >= r->left && x < r->right && y >= r->top && y < r->bottom;
  }

  // GTK 3 leaves CHECKABLE out of its check and radio buttons' states; their roles say it.
  bool checkable(ElementId element) {
    if (state(element, ATSPI_STATE_CHECKABLE).value_or(false)) {
      return true;
    }
    AtspiRole const role = raw_role(element).value_or(ATSPI_ROLE_INVALID);
    return role == ATSPI_ROLE_CHECK_BOX || role == ATSPI_ROLE_RADIO_BUTTON || role == ATSPI_ROLE_TOGGLE_BUTTON ||
           role == ATSPI_ROLE_CHECK_MENU_ITEM || role == ATSPI_ROLE_RADIO_MENU_ITEM;
  }

  bool editable(ElementId element) { return state(element, ATSPI_STATE_EDITABLE).value_or(false); }

  bool is_document(ElementId element) {
    switch (raw_role(element).value_or(ATSPI_ROLE_INVALID)) {
      case ATSPI_ROLE_DOCUMENT_FRAME:
      case ATSPI_ROLE_DOCUMENT_WEB:
      case ATSPI_ROLE_DOCUMENT_TEXT:
      case ATSPI_ROLE_DOCUMENT_EMAIL:
      case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
      case ATSPI_ROLE_DOCUMENT_PRESENTATION:
        return true;
      default:
        return false;
    }
  }

  // The element's AT-SPI interfaces ("Text", "Value", "Action", ...), read once per session.
  bool implements(ElementId element, std::string const& name) {
    auto found = interfaces_.find(element);
    if (found == interfaces_.end()) {
      std::vector<std::string> names;
      if (GArray* list = atspi_accessible_get_interfaces(obj(element))) {
        for (guint i = 0; i < list->len; ++i) {
          names.emplace_back(g_array_index(list, gchar*, i));
          g_free(g_array_index(list, gchar*, i));
        }
        g_array_free(list, TRUE);
      }
      found = interfaces_.emplace(element, std::move(names)).first;
    }
    return std::ranges::find(found->second, name) != found->second.end();
  }

  std::atomic<bool> const& abandoned_;
  WindowContext const window_;
  std::int32_t origin_x_ = 0;  // where window-relative extents are placed on the screen
  std::int32_t origin_y_ = 0;
  std::unordered_map<std::string, guint> pids_;  // by bus name
  std::unordered_map<ElementId, States> states_;
  std::unordered_map<ElementId, AtspiRole> roles_;
  std::unordered_map<ElementId, std::vector<std::int32_t>> runtime_ids_;
  std::unordered_map<ElementId, ElementRect> bounds_;
  std::unordered_set<ElementId> no_extents_;  // whose extents the walk asked for and got no answer
  std::unordered_map<ElementId, std::optional<gint>> press_actions_;
  std::unordered_map<ElementId, gint> action_counts_;
  std::unordered_map<ElementId, std::optional<ValuePattern>> values_;
  std::unordered_map<ElementId, std::vector<ElementId>> walk_children_;
  std::unordered_map<ElementId, gint> child_counts_;
  std::vector<std::string> buses_;  // by element: its application's bus name and its object path
  std::vector<std::string> paths_;
  std::unordered_map<std::string, ElementId> by_key_;
  std::unordered_map<ElementId, std::pair<ElementId, gint>> found_at_;  // parent and index of an element found by name
  std::unordered_map<ElementId, std::string> names_;
  std::unordered_map<ElementId, std::string> automation_ids_;
  std::unordered_map<ElementId, std::optional<std::string>> class_attributes_;  // none: no "class" attribute
  std::unordered_map<ElementId, std::string> first_actions_;
  std::unordered_map<ElementId, std::string> first_names_;  // the first action's name, read with the count
  GDBusConnection* bus_ = nullptr;  // the batch reads' connection; null: every read is libatspi's
  PeerConnections* peers_ = nullptr;  // the applications' own connections, where they offer one
  std::unordered_map<ElementId, std::vector<std::string>> interfaces_;
  std::vector<AtspiAccessible*> objects_;
  std::unordered_map<AtspiAccessible*, ElementId> ids_;
  std::unordered_map<ElementId, ElementId> walk_parents_;  // the first element each was walked under
  std::unordered_map<ElementId, std::vector<ElementId>> cached_children_;  // whole child lists the cache gave
  bool cache_tried_ = false;
  std::size_t read_failures_ = 0;  // batched reads that got no answer
  bool vanished_ = false;
  ElementId root_ = 0;
};

struct FoundWindow {
  AtspiAccessible* window = nullptr;
  std::string toolkit_name;
  std::string toolkit_version;
};

// The application window with the X window's process, name and extents; the name alone when no extents match.
ElementResult<FoundWindow> window_element(WindowFacts const& facts) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (desktop == nullptr) {
    return std::unexpected(std::string{"no accessibility desktop (0x00000000)"});
  }
  AtspiAccessible* by_name = nullptr;
  AtspiAccessible* exact = nullptr;
  FoundWindow found;
  gint const apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint a = 0; a < apps && exact == nullptr; ++a) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, a, nullptr);
    if (app == nullptr) {
      continue;
    }
    if (atspi_accessible_get_process_id(app, nullptr) == facts.pid) {
      std::string const toolkit = take_string(atspi_accessible_get_toolkit_name(app, nullptr));
      std::string const version = take_string(atspi_accessible_get_toolkit_version(app, nullptr));
      ToolkitRules const rules = toolkit_rules(toolkit, version);
      if (found.toolkit_name.empty()) {
        found.toolkit_name = toolkit;
        found.toolkit_version = version;
      }
      gint const windows = atspi_accessible_get_child_count(app, nullptr);
      for (gint w = 0; w < windows && exact == nullptr; ++w) {
        AtspiAccessible* window = atspi_accessible_get_child_at_index(app, w, nullptr);
        if (window == nullptr) {
          continue;
        }
        AtspiRole const role = atspi_accessible_get_role(window, nullptr);
        bool const is_window = role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG;
        if (is_window && take_string(atspi_accessible_get_name(window, nullptr)) == facts.title) {
          AtspiRect* rect = atspi_component_get_extents(ATSPI_COMPONENT(window), ATSPI_COORD_TYPE_SCREEN, nullptr);
          bool const same_place =
              rect && (rules.window_relative_extents
                           ? rect->x == 0 && rect->y == 0 && rect->width <= facts.bounds.width && rect->height <= facts.bounds.height
                           : rect->x == facts.bounds.x && rect->y == facts.bounds.y && rect->width == facts.bounds.width &&
                                 rect->height == facts.bounds.height);
          g_free(rect);
          if (same_place) {
            exact = g_object_ref(window);
            found.toolkit_name = toolkit;
            found.toolkit_version = version;
          } else if (by_name == nullptr) {
            by_name = g_object_ref(window);
          }
        }
        g_object_unref(window);
      }
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  if (exact != nullptr) {
    if (by_name != nullptr) {
      g_object_unref(by_name);
    }
    found.window = exact;
    return found;
  }
  if (by_name != nullptr) {
    found.window = by_name;
    return found;
  }
  return std::unexpected(fmt::format("no accessible window of process {} named \"{}\" (0x00000000)", facts.pid, facts.title));
}

}  // namespace

std::string atspi_role_name(int role) {
  for (RoleName const& entry : kRoles) {
    if (entry.role == role) {
      return entry.name;
    }
  }
  return "unknown";
}

struct AtspiElements::Job {
  WindowFacts facts;
  ContentOrigin origin;
  std::function<void(ElementSession&)> const* work = nullptr;
  std::atomic<bool> abandoned = false;
  std::promise<ElementResult<void>> done;
};

AtspiElements::AtspiElements() : started_(started_promise_.get_future().share()), thread_([this] { run(); }) {}

AtspiElements::~AtspiElements() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  if (bus_ != nullptr) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
}

bool AtspiElements::usable(std::chrono::milliseconds wait) {
  return started_.wait_for(wait) == std::future_status::ready && started_.get();
}

void AtspiElements::run() {
  bool connected = false;
  // The check, the switch and libatspi's start are all bounded; a start that found no bus stays without one.
  if (auto const address = accessibility_bus_address()) {
    bus_ = connect_accessibility_bus(*address);
    if (bus_ != nullptr) {
      peers_ = std::make_unique<PeerConnections>(bus_, *address);
      enable_session_accessibility();
      connected = atspi_init() <= 1;  // 0: connected now, 1: already; anything else: no bus
      if (connected) {
        atspi_set_timeout(kCallTimeoutMs, kStartupTimeoutMs);
      }
    }
  }
  started_promise_.set_value(connected);
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) {
        break;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (!connected) {
      job->done.set_value(std::unexpected(std::string{"ElementFromHandle: no accessibility bus (0x00000000)"}));
      continue;
    }
    if (job->abandoned) {
      job->done.set_value(std::unexpected(std::string{"ElementFromHandle: operation abandoned (0x00000000)"}));
      continue;
    }
    auto found = window_element(job->facts);
    if (!found) {
      job->done.set_value(std::unexpected(fmt::format("ElementFromHandle: {}", found.error())));
      continue;
    }
    WindowContext const window{found->toolkit_name, toolkit_rules(found->toolkit_name, found->toolkit_version), job->origin};
    // A throwing operation fails its own request, not the backend thread every later one needs.
    try {
      peers_->forget_past_limit();
      AtspiSession session(found->window, job->abandoned, window, bus_, peers_.get());
      (*job->work)(session);
      if (session.vanished()) {
        job->done.set_value(std::unexpected(std::string{kWindowVanished}));
      } else {
        job->done.set_value({});
      }
    } catch (...) {
      job->done.set_exception(std::current_exception());
    }
  }
}

ElementResult<void> AtspiElements::with_window(WindowFacts const& facts, ContentOrigin origin,
                                               std::function<void(ElementSession&)> const& work, std::chrono::milliseconds deadline) {
  auto job = std::make_shared<Job>();
  job->facts = facts;
  job->origin = origin;
  job->work = &work;
  auto finished = job->done.get_future();
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(job);
  }
  wake_.notify_one();
  if (finished.wait_for(deadline) == std::future_status::ready) {
    return finished.get();
  }
  // Past the deadline every further call of the session fails at once, so the job ends within the one call in
  // flight, which the library's timeout bounds; `work` refers to the caller's frame, so the job must end first.
  job->abandoned = true;
  if (finished.wait_for(std::chrono::milliseconds(kStartupTimeoutMs * 2)) != std::future_status::ready) {
    std::fputs("[atspi] accessibility call outlived its timeout\n", stderr);
    std::abort();
  }
  (void)finished.get();
  return std::unexpected(std::string{"accessibility operation timed out (0x00000000)"});
}

}  // namespace pf
