// act and actBatch against our GTK test application under Xvfb with an accessibility bus: the element road
// through AT-SPI, the coordinate road through XTest, and the root delta of the windows a press opens.
#include <gtest/gtest.h>  // before Xlib, whose None and Bool macros it would trip over

#include "child_process.h"

#include "act.h"
#include "act_element.h"
#include "browser_location.h"
#include "outline.h"
#include "roots.h"
#include "test_paths.h"
#include "uia.h"
#include "x11_desktop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pf {
namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::wait_until;

[[maybe_unused]] bool const x11_threads_ready = (prepare_x11_threads(), true);

struct Box {
  double x = 0, y = 0, width = 0, height = 0;
};

Box box_of(std::string const& geometry_line) {
  std::istringstream fields(geometry_line);
  std::string word, id;
  Box box;
  fields >> word >> id >> box.x >> box.y >> box.width >> box.height;
  return box;
}

// The reference of the element whose accessible id is `id`; empty when the look has none.
std::string ref_of(Look const& look, std::string const& id) {
  for (auto const& [ref, entry] : look.elementRefs) {
    if (entry.automationId == id) {
      return ref;
    }
  }
  return {};
}

bool has_appeared(Json const& result, std::string const& title) {
  for (Json const& change : result.value("rootDelta", Json::array())) {
    if (change["change"] == "appeared" && change["title"] == title) {
      return true;
    }
  }
  return false;
}

TEST(PaneferryX11Act, PressesClicksWritesAndBatchesInTheTestApplication) {
  X11Desktop desktop;
  ASSERT_TRUE(desktop.available());
  HelperContext context(desktop);
  Child app({PANEFERRY_TESTAPP, "--title", "Paneferry Act"}, ChildOptions{.piped = true});
  Box const button = box_of(app.read_line("geometry press-me "));
  ASSERT_GT(button.width, 0) << "the test application reported no geometry";

  Json root;
  ASSERT_TRUE(wait_until([&] {
    auto listing = list_roots(context, Json{{"pid", app.pid()}});
    root = listing && !(*listing)["roots"].empty() ? (*listing)["roots"][0] : Json();
    return !root.is_null();
  }));
  Json const& bounds = root["bounds"];
  double const frame_x = bounds["x"].get<double>(), frame_y = bounds["y"].get<double>();
  double const frame_width = bounds["width"].get<double>(), frame_height = bounds["height"].get<double>();

  // The look the client would have taken: the window's elements, pictured at its own size.
  std::vector<Json> records;
  ASSERT_TRUE(wait_until([&] {
    ReferenceTables tables = new_reference_tables();
    auto const ran = desktop.with_elements(root["windowId"].get<WindowHandle>(), [&](ElementSession& session) {
      records = extract_uia_tree(session, session.root(), tables).value_or(std::vector<Json>{});
    });
    return ran && std::any_of(records.begin(), records.end(), [](Json const& r) { return r["automationId"] == "open-popup"; });
  })) << "no accessible tree for the test application";
  Outline const outline = build_outline(root["rootRef"].get<std::string>(), "look_1", "window", root, records,
                                        OutlineGeometry{.frame_x = frame_x, .frame_y = frame_y, .image_width = frame_width,
                                                        .image_height = frame_height, .frame_width = frame_width,
                                                        .frame_height = frame_height});
  Look const look{.elementRefs = outline.element_refs, .pid = static_cast<std::uint64_t>(app.pid()),
                  .windowId = root["windowId"].get<std::int64_t>(), .originX = frame_x, .originY = frame_y,
                  .frameWidth = frame_width, .frameHeight = frame_height, .imageWidth = frame_width,
                  .imageHeight = frame_height, .hasImage = true};
  ASSERT_TRUE(store_look(context.state, "look_1", look));
  auto const on = [&](std::string const& id, std::string const& action, Json params = Json::object()) {
    std::string const ref = ref_of(look, id);
    EXPECT_FALSE(ref.empty()) << id;
    return Json{{"lookId", "look_1"}, {"action", action}, {"target", {{"ref", ref}}}, {"params", std::move(params)},
                {"pid", app.pid()}, {"deferRootDelta", true}};
  };

  // The button pressed through its accessible action, in the background.
  auto const pressed = run_act(context, on("press-me", "press"));
  ASSERT_TRUE(pressed) << pressed.error().message;
  EXPECT_EQ((*pressed)["outcome"], "worked");
  EXPECT_EQ((*pressed)["performed"]["delivery"], "ax");
  EXPECT_EQ(app.read_line("clicked "), "clicked press-me");

  // The same button clicked at its centre in the look's picture: the window is raised, then XTest clicks.
  Json const point = {{"lookId", "look_1"}, {"action", "click"}, {"policy", "foreground"}, {"pid", app.pid()},
                      {"deferRootDelta", true},
                      {"target", {{"x", button.x + button.width / 2 - frame_x}, {"y", button.y + button.height / 2 - frame_y}}}};
  auto const clicked = run_act(context, point);
  ASSERT_TRUE(clicked) << clicked.error().message;
  EXPECT_EQ((*clicked)["performed"], (Json{{"grounding", "coordinates"}, {"delivery", "hid"}}));
  EXPECT_EQ(app.read_line("clicked "), "clicked press-me");

  auto const written = run_act(context, on("entry-name", "setText", {{"text", "Grace Hopper"}}));
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ((*written)["outcome"], "worked");
  EXPECT_EQ((*written)["evidence"], (Json{{"value", "Grace Hopper"}}));
  EXPECT_FALSE(app.read_line("changed entry-name Grace Hopper").empty());

  // A press that opens a dialog reports it in its root delta.
  Json open_dialog = on("open-dialog", "press");
  open_dialog.erase("deferRootDelta");
  auto const dialog = run_act(context, open_dialog);
  ASSERT_TRUE(dialog) << dialog.error().message;
  EXPECT_EQ(app.read_line("opened "), "opened dialog");
  EXPECT_TRUE((*dialog)["performed"].contains("deltaSource"));
  EXPECT_TRUE(has_appeared(*dialog, "Paneferry Dialog")) << *dialog;

  // Three steps as one transaction, with one delta for all of them.
  Json const batch = {{"actions", {on("check-remember", "press"), on("entry-name", "setText", {{"text", "Ada"}}),
                                   on("open-popup", "press")}}};
  auto const transaction = run_act_batch(context, batch);
  ASSERT_TRUE(transaction) << transaction.error().message;
  EXPECT_EQ((*transaction)["outcome"], "worked") << *transaction;
  EXPECT_EQ((*transaction)["performed"]["actionCount"], 3);
  EXPECT_FALSE(transaction->contains("stoppedAt"));
  EXPECT_EQ(app.read_line("toggled check-remember"), "toggled check-remember 1");
  EXPECT_FALSE(app.read_line("changed entry-name Ada").empty());
  EXPECT_EQ(app.read_line("opened "), "opened popup");
  EXPECT_TRUE(has_appeared(*transaction, "Paneferry Popup")) << *transaction;
}

// Two small pages on a loopback port, served by a thread of the test until it ends.
class LoopbackPages {
 public:
  LoopbackPages() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no loopback port";
      return;
    }
    port_ = ntohs(address.sin_port);
    server_ = std::thread([this] { serve(); });
  }
  ~LoopbackPages() {
    stop_ = true;
    if (server_.joinable()) {
      server_.join();
    }
    ::close(listener_);
  }
  std::string url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void serve() {
    while (!stop_) {
      pollfd fd{listener_, POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) {
        continue;
      }
      int const client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) {
        continue;
      }
      // The request line is all that is read; a page that takes longer than a second to ask is dropped.
      std::string request;
      char chunk[2048];
      pollfd in{client, POLLIN, 0};
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384 && ::poll(&in, 1, 1000) > 0) {
        ssize_t const n = ::read(client, chunk, sizeof chunk);
        if (n <= 0) {
          break;
        }
        request.append(chunk, static_cast<std::size_t>(n));
      }
      std::string const title = request.starts_with("GET /one ") ? "Paneferry Page One"
                                : request.starts_with("GET /two ") ? "Paneferry Page Two"
                                                                   : "";
      std::string const body = title.empty() ? "" : "<!doctype html><title>" + title + "</title><p>" + title;
      std::string const response = std::string(title.empty() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                                   "\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)!::write(client, response.data(), response.size());
      ::close(client);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread server_;
};

struct TemporaryProfile {
  std::filesystem::path path = std::filesystem::temp_directory_path() / ("paneferry-chromium-" + std::to_string(::getpid()));
  ~TemporaryProfile() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// The first browser window of the listing; null when none is listed.
Json browser_record(HelperContext& context) {
  auto const listing = list_roots(context, Json::object());
  if (listing) {
    for (Json const& record : (*listing)["roots"]) {
      if (record["isBrowser"] == true) {
        return record;
      }
    }
  }
  return nullptr;
}

std::string browser_title(HelperContext& context) {
  Json const record = browser_record(context);
  return record.is_object() ? record.value("title", std::string()) : std::string();
}

TEST(PaneferryX11Browser, OpenBrowserLocationTypesIntoChromium) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "chromium is not installed";
  }
  X11Desktop desktop;
  ASSERT_TRUE(desktop.available());
  HelperContext context(desktop);
  LoopbackPages pages;
  TemporaryProfile const profile;  // outlives the browser, which writes to it until it ends
  Child browser({"chromium", "--no-sandbox", "--no-first-run", "--no-default-browser-check", "--disable-gpu",
                 "--password-store=basic", "--user-data-dir=" + profile.path.string(), pages.url("/one")});
  ASSERT_TRUE(wait_until([&] { return browser_title(context).find("Paneferry Page One") != std::string::npos; }, 120s))
      << "chromium showed no page";

  // Its elements' class pairs end with the window's class, which marks them as web content for act.
  EXPECT_TRUE(is_browser_like(" " + browser_record(context)["subrole"].get<std::string>())) << browser_record(context);

  // The keys follow Control+L without a pause, as designed; a browser busy finishing its start-up under a
  // loaded machine can still be moving the focus when the address arrives, so the request may be repeated.
  bool arrived = false;
  for (int attempt = 0; attempt < 3 && !arrived; ++attempt) {
    auto const opened = open_browser_location(context, Json{{"appName", "Chromium"}, {"url", pages.url("/two")}});
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, (Json{{"opened", true}}));
    arrived = wait_until([&] { return browser_title(context).find("Paneferry Page Two") != std::string::npos; }, 20s);
  }
  EXPECT_TRUE(arrived) << browser_title(context);
}

}  // namespace
}  // namespace pf
