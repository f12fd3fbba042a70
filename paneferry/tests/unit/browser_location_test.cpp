// openBrowserLocation on the simulated desktop: only a browser window is typed into, and the physical-input
// lock is left free on every way out.
#include "browser_location.h"
#include "sim_desktop.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace pf {
namespace {

// Puts a decoy window in front and, where a test wants one, a browser behind it, then judges
// open_browser_location by its answer and by what the desktop recorded: input calls, foreground
// requests and pauses. Refusals must leave no input behind, while the success test spells out
// every call in order. The last two tests make one request fail and then send another from a
// second thread, where a lock still held would show as a wait.
constexpr WindowHandle kNotesWindow = 3;
constexpr WindowHandle kBrowserWindow = 4;
// 20 characters in the basic plane.
constexpr std::string_view kLoopbackUrl = "http://127.0.0.1:81/";

// The pid follows from the id, 30 for the notes window and 40 for the browser, so the two windows
// never share a process.
SimWindow location_window(WindowHandle id, std::string image, bool accepts_foreground = true) {
  return sim_window_from_json(
      Json{{"id", id}, {"pid", id * 10}, {"image", std::move(image)}, {"title", "t"}, {"acceptsForeground", accepts_foreground}});
}

struct BrowserLocationTest : testing::Test {
  SimDesktop desktop;
  HelperContext context{desktop};

  // A terminal-like program whose name holds "chromium" listed above the real browser, and in front.
  void with_windows(bool browser, bool browser_accepts_foreground = true) {
    // The notes window is listed first and its image begins with "chromium", so a search that took
    // the first partial match would pick it.
    std::vector<SimWindow> windows{location_window(kNotesWindow, "chromium-notes")};
    if (browser) {
      windows.push_back(location_window(kBrowserWindow, "chromium", browser_accepts_foreground));
    }
    desktop.set_windows(std::move(windows));
    // Since the decoy has the focus, typing without first raising the browser would go to the
    // wrong window. Each call replaces the whole window list, so a test may call this again to
    // change the conditions.
    desktop.set_foreground(kNotesWindow);
  }
  HelperResult<Json> open(Json args) { return open_browser_location(context, args); }
};

std::string location_error(HelperResult<Json> const& result) {
  return result ? "ok" : std::string(error_code_name(result.error().code)) + ": " + result.error().message;
}

constexpr std::string_view kNoBrowser =
    "target_not_found: Target browser window was not found; refusing to type into the currently focused window";

TEST_F(BrowserLocationTest, TypesOnlyIntoABrowserWindow) {
  // The rows also fix the order of the checks. With no browser, empty arguments answer that the
  // window was not found; only with a browser present does a missing url, or one that is not a
  // string, become the error.
  struct Case {
    bool browser;
    Json args;
    std::string expected;
  } const refused[] = {
      {false, Json{{"url", kLoopbackUrl}}, std::string(kNoBrowser)},
      {false, Json{{"url", kLoopbackUrl}, {"appName", "Chromium"}}, std::string(kNoBrowser)},  // the name matches, the kind does not
      {true, Json{{"url", kLoopbackUrl}, {"appName", "firefox"}}, std::string(kNoBrowser)},
      {false, Json::object(), std::string(kNoBrowser)},
      {true, Json{{"appName", "chromium"}}, "invalid_request: openBrowserLocation requires url"},
      {true, Json{{"url", 5}}, "invalid_request: openBrowserLocation requires url"},
  };
  for (auto const& c : refused) {
    // The desktop is shared by all rows and its records are not cleared, so input sent in one row
    // fails that row and the ones after it.
    with_windows(c.browser);
    EXPECT_EQ(location_error(open(c.args)), c.expected) << c.args;
    EXPECT_TRUE(desktop.input_calls().empty()) << c.args;
    EXPECT_EQ(desktop.foreground_requests(), 0) << c.args;
  }
}

TEST_F(BrowserLocationTest, RaisesTheFirstBrowserAndTypesTheUrlWithoutPauses) {
  with_windows(true);
  // Goes through the dispatcher, unlike the other tests, so the method name and the wrapping of
  // the result are covered as well.
  HelperResponse const response =
      dispatch_helper_request(context, Request{kProtocolVersion, "r1", "openBrowserLocation", Json{{"url", kLoopbackUrl}}});
  ASSERT_TRUE(response.ok) << response.error->message;
  EXPECT_EQ(response.result, (Json{{"opened", true}}));
  EXPECT_EQ(desktop.foreground_window(), kBrowserWindow);

  auto const calls = desktop.input_calls();
  ASSERT_EQ(calls.size(), 5U);
  auto const key = [](std::uint16_t vk, bool up) {
    return InputEvent{.kind = InputEvent::Kind::keyboard, .flags = up ? input_flags::kKeyUp : 0U, .virtualKey = vk};
  };
  // The first key goes down in one call and up in another, with the second key's press and release
  // between them, so it is held while the second is struck.
  EXPECT_EQ(calls[0].events, (std::vector<InputEvent>{key(0x11, false)}));
  EXPECT_EQ(calls[1].events, (std::vector<InputEvent>{key(0x4C, false), key(0x4C, true)}));
  EXPECT_EQ(calls[2].events, (std::vector<InputEvent>{key(0x11, true)}));
  // A down and an up for each of the 20 characters, all in one call, which leaves no room for a
  // pause between them.
  ASSERT_EQ(calls[3].events.size(), 40U);
  EXPECT_EQ(calls[3].events[0].scan, 'h');
  EXPECT_EQ(calls[3].events[0].flags, input_flags::kUnicode);
  EXPECT_EQ(calls[4].events, (std::vector<InputEvent>{key(0x0D, false), key(0x0D, true)}));
  // The foreground check's pause, then the location bar's.
  ASSERT_EQ(desktop.sim_clock().sleeps().size(), 2U);
  // The count of two above is what rules out further pauses; only the second one's length is fixed
  // here.
  EXPECT_EQ(desktop.sim_clock().sleeps()[1], std::chrono::milliseconds(250));
}

TEST_F(BrowserLocationTest, ARefusedForegroundLeavesTheLockFree) {
  with_windows(true, false);
  EXPECT_EQ(location_error(open(Json{{"url", kLoopbackUrl}})),
            "target_not_found: Windows refused to foreground the target; physical input was not sent");
  EXPECT_TRUE(desktop.input_calls().empty());
  // This speaks for the calling thread only. The request from another thread below shows that the
  // lock can really be taken.
  EXPECT_FALSE(PhysicalInputLock::held_by_this_thread());

  with_windows(true);
  auto next = std::async(std::launch::async, [&] { return open(Json{{"url", kLoopbackUrl}}); });
  // Waiting with a limit turns a blocked request into a reported failure.
  ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(location_error(next.get()), "ok");
}

TEST_F(BrowserLocationTest, AFaultWhileTypingReleasesTheLockAndBreaksIt) {
  with_windows(true);
  // Throws at the first pause, which in a successful run is the one of the foreground check,
  // before any key is sent.
  desktop.sim_clock().on_sleep([](std::chrono::milliseconds) { throw std::runtime_error("display gone"); });
  // The exception must come through to the caller and not be turned into an error result.
  EXPECT_THROW((void)open(Json{{"url", kLoopbackUrl}}), std::runtime_error);
  EXPECT_FALSE(PhysicalInputLock::held_by_this_thread());
  // With the hook gone, the second request cannot fail through the same throw, so its error can
  // only come from the state the first one left.
  desktop.sim_clock().on_sleep(nullptr);

  // The next request is answered at once, not left waiting for a lock nobody holds.
  auto next = std::async(std::launch::async, [&] { return open(Json{{"url", kLoopbackUrl}}); });
  ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(location_error(next.get()), "internal_error: physical input lock poisoned");
}

}  // namespace
}  // namespace pf
