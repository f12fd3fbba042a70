/*
 * Tests the login window with fakes in place of a real web view. Opening it makes WindowTestApp
 * build a FakeRemoteWindow and keep the handlers it was given; the tests then call those handlers
 * the way a browser engine would, for navigations, popups and page loads. Results are read from
 * the window's call list, the events sent to the application, the main window's steps and the
 * captured log. Handlers exist only after a window has been opened, so a test opens one first.
 * Some work runs on a worker pool, and those tests wait for it to finish.
 */
#include "accounts/dingtalk_oauth_window.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "account_service/service_address.h"
#include "build_settings.h"
#include "host/headless_app.h"
#include "tests/support/startup_diagnostics_sandbox.h"

namespace orv {
namespace {

// The host part returns as the domain of the cookies that the tests expect.
constexpr char kAccountOrigin[] = "https://api.prilvo.test";

// A login window that records what it is asked to do.
class FakeRemoteWindow final : public RemoteWebWindow {
 public:
  Status set_cookie(RemoteCookie const& cookie) override {
    if (fail_cookies) {
      // A failed write is not recorded, so the call list shows just the cookies that were stored.
      return fail("cookie store gone");
    }
    return record("cookie " + cookie.name + "=" + cookie.value + " " + cookie.domain + cookie.path +
                  (cookie.secure ? " secure" : "") + (cookie.http_only ? " httponly" : "") +
                  (cookie.same_site == CookieSameSite::Lax ? " lax" : ""));
  }
  Status load(std::string const& address) override { return record("load " + address); }
  Status show() override { return record("show"); }
  Status hide() override { return record("hide"); }
  Status focus() override { return record("focus"); }
  Status close() override {
    // Records first and raises the flag second: a test that has seen closed set will also find
    // "close" in the list.
    auto recorded = record("close");
    closed = true;
    return recorded;
  }

  // Returns a copy taken under the lock, so the caller can look through it while other threads
  // keep recording.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool fail_cookies = false;
  // Atomic because a worker task may close the window while the test polls this flag.
  std::atomic<bool> closed = false;

 private:
  Status record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    return ok();
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A headless application that can build one remote window, and records the main window's steps.
class WindowTestApp final : public AppHandle {
 public:
  StateRegistry& state() override { return app.state(); }
  void emit(std::string_view event, Json const& payload) override { app.emit(event, payload); }
  // Runs the work at once on the calling thread, so nothing is left queued for a main loop that
  // does not exist here.
  void run_on_main_thread(std::function<void()> work) override { work(); }
  bool has_window(std::string_view label) const override { return label == "main"; }
  Status create_window(WindowOptions const&) override { return ok(); }
  bool focus_window(std::string_view) override { return true; }
  void close_window(std::string_view) override {}
  void set_dark_theme(bool) override {}
  Status window_step(std::string_view label, WindowStep step) override {
    std::lock_guard lock(mutex);
    main_steps.push_back(std::string(label) + (step == WindowStep::Show ? " show" : step == WindowStep::Focus ? " focus" : " other"));
    return ok();
  }
  std::filesystem::path app_data_dir() const override { return {}; }
  std::filesystem::path app_log_dir() const override { return {}; }
  std::filesystem::path resource_dir() const override { return {}; }
  void exit(int) override {}
  void restart() override {}

  // Keeps the options and handlers for the test to inspect and call. A second build replaces the
  // window member, and the older window lives on only if the test holds its own pointer.
  Result<std::shared_ptr<RemoteWebWindow>> create_remote_window(WindowOptions const& options,
                                                                RemoteWindowHandlers given) override {
    ++builds;
    built_options = options;
    handlers = std::move(given);
    window = std::make_shared<FakeRemoteWindow>();
    return std::shared_ptr<RemoteWebWindow>(window);
  }
  std::shared_ptr<RemoteWebWindow> find_remote_window(std::string_view label) override {
    // A closed window is reported as missing, as a real host would do, and that makes the next
    // start build a new one.
    if (label != kDingTalkWindowLabel || !window || window->closed) {
      return nullptr;
    }
    return window;
  }

  HeadlessApp app;
  int builds = 0;
  WindowOptions built_options;
  RemoteWindowHandlers handlers;
  std::shared_ptr<FakeRemoteWindow> window;
  std::mutex mutex;
  std::vector<std::string> main_steps;
};

// Tasks run on the worker pool: wait for what they do.
template <typename F>
bool eventually(F condition) {
  // Gives up after 500 pauses of 5 ms, about 2.5 seconds, and returns as soon as the condition
  // holds.
  for (int i = 0; i < 500; ++i) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

struct DingTalkWindowTest : ::testing::Test {
  // The override is not part of the app member and would outlast it, so the destructor resets it
  // to keep later tests unaffected.
  DingTalkWindowTest() { set_account_service_base_url_for_testing(kAccountOrigin); }
  ~DingTalkWindowTest() override { set_account_service_base_url_for_testing(std::nullopt); }

  // Builds the address on the auth host of the build settings, one of the hosts whose success page
  // ends the sign-in.
  std::string success(std::string_view query) {
    return "https://" + std::string(build_settings::kAuthHost) + "/auth/dingtalk/success" + std::string(query);
  }
  // Asks the question a web view asks before following a link, and returns the decision directly.
  NavigationPolicy navigate(std::string const& address) { return app.handlers.on_navigation(address); }

  testing::StartupDiagnosticsSandbox diagnostics;
  WindowTestApp app;
};

TEST_F(DingTalkWindowTest, ABuiltWindowGetsBothCookiesBeforeTheAddressLoads) {
  ASSERT_TRUE(open_dingtalk_oauth_window(app, "https://login.dingtalk.com/oauth2/auth?state=S1", "S1"));
  EXPECT_EQ(app.builds, 1);
  EXPECT_EQ(app.built_options.label, "dingtalk-oauth");
  // Opening on a blank page leaves time to store the cookies before the first real request is
  // made.
  EXPECT_EQ(app.built_options.url, "about:blank");
  EXPECT_EQ(app.built_options.title, "钉钉登录 · Orvendale");
  EXPECT_EQ(app.built_options.width, 520);
  EXPECT_EQ(app.built_options.height, 720);
  EXPECT_EQ(app.built_options.min_width, 420);
  EXPECT_EQ(app.built_options.min_height, 620);
  EXPECT_TRUE(app.built_options.remote_content);
  // Both cookies share name and value and differ only in path, "/" and "/api/auth/dingtalk". The
  // load has to come last, or the login could begin without the state in the cookie store.
  EXPECT_EQ(app.window->calls(), (std::vector<std::string>{
                                     "cookie dingtalk_oauth_state=S1 api.prilvo.test/ secure httponly lax",
                                     "cookie dingtalk_oauth_state=S1 api.prilvo.test/api/auth/dingtalk secure httponly lax",
                                     "load https://login.dingtalk.com/oauth2/auth?state=S1",
                                 }));

  // A second start re-uses the window: hidden, cookies replaced, the new address loading.
  auto const first = app.window;
  ASSERT_TRUE(open_dingtalk_oauth_window(app, "https://login.dingtalk.com/oauth2/auth?state=S2", "S2"));
  EXPECT_EQ(app.builds, 1);
  // Three calls from the first start plus four from the second: hide at index 3, two cookies, and
  // the load at index 6. Holding the first window's pointer shows that this same window received
  // them.
  EXPECT_EQ(first->calls().size(), 7u);
  EXPECT_EQ(first->calls()[3], "hide");
  EXPECT_EQ(first->calls()[6], "load https://login.dingtalk.com/oauth2/auth?state=S2");
}

TEST_F(DingTalkWindowTest, PrimingFailuresAreAnswered) {
  // A successful first open is needed because the failure flag lives on the window, and a newly
  // built one starts with it off.
  ASSERT_TRUE(open_dingtalk_oauth_window(app, "https://login.dingtalk.com/a", "S"));
  app.window->fail_cookies = true;
  EXPECT_EQ(open_dingtalk_oauth_window(app, "https://login.dingtalk.com/a", "S").error(),
            "无法写入 OAuth Cookie：cookie store gone");
  app.window->fail_cookies = false;
  EXPECT_EQ(open_dingtalk_oauth_window(app, "no address", "S").error(), "钉钉授权地址无效");
  // The last call is a cookie and not a load, so the address is checked after the cookies are
  // written and a bad one never reaches the window.
  EXPECT_EQ(app.window->calls().back(), "cookie dingtalk_oauth_state=S api.prilvo.test/api/auth/dingtalk secure httponly lax");
}

TEST_F(DingTalkWindowTest, ATicketReachesTheAppWindowsOnceAndTheWindowCloses) {
  ASSERT_TRUE(open_dingtalk_oauth_window(app, "https://login.dingtalk.com/a", "S"));
  // Cancel keeps the success page from loading; its address alone carries the ticket.
  EXPECT_EQ(navigate(success("?ticket=%20T%20&ticket=later")), NavigationPolicy::Cancel);
  // The hand-over runs as a worker task that closes the window last, so once closed is seen the
  // event and the main window's steps can be checked.
  ASSERT_TRUE(eventually([&] { return app.window->closed.load(); }));
  auto const events = app.app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "dingtalk-oauth-ticket");
  // The first ticket value, trimmed; "later" is ignored.
  EXPECT_EQ(events[0].payload, Json("T"));
  EXPECT_EQ(app.main_steps, (std::vector<std::string>{"main show", "main focus"}));
  EXPECT_EQ(diagnostics.log_text().find("ticket"), std::string::npos);
}

TEST_F(DingTalkWindowTest, ASuccessPageWithoutTicketSendsTheErrorAndCloses) {
  ASSERT_TRUE(open_dingtalk_oauth_window(app, "https://login.dingtalk.com/a", "S"));
  EXPECT_EQ(navigate(success("?ticket=%20")), NavigationPolicy::Cancel);
  // No waiting here: this failure is handled inside the navigation handler, before it returns.
  EXPECT_TRUE(app.window->closed);
  auto const events = app.app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "dingtalk-oauth-error");
  // The payload is the message itself, and the log below holds the same text.
  EXPECT_EQ(events[0].payload, Json("钉钉登录成功页缺少票据，请重试"));
  EXPECT_NE(diagnostics.log_text().find("[dingtalk-oauth] callback-failed: 钉钉登录成功页缺少票据，请重试"), std::string::npos);
}

TEST_F(DingTalkWindowTest, NavigationsStayOnTrustedHostsAndBlockedOnesAreLoggedWithoutQuery) {
  ASSERT_TRUE(open_dingtalk_oauth_window(app, "https://login.dingtalk.com/a", "S"));
  // The path is that of the success page but the host is DingTalk's, so it is an ordinary trusted
  // page: it loads, and no event is sent.
  EXPECT_EQ(navigate("https://login.dingtalk.com/auth/dingtalk/success?ticket=T"), NavigationPolicy::Allow);
  EXPECT_EQ(navigate("https://x.dingtalk.com/y"), NavigationPolicy::Allow);
  EXPECT_EQ(navigate("http://login.dingtalk.com/y?state=secret"), NavigationPolicy::Cancel);
  EXPECT_EQ(navigate("https://dingtalk.com/"), NavigationPolicy::Cancel);
  EXPECT_TRUE(app.app.events().empty());
  std::string const log = diagnostics.log_text();
  // The newline directly after the path proves that the query was cut off, and with it the state
  // value.
  EXPECT_NE(log.find("[dingtalk-oauth] navigation-blocked: login.dingtalk.com/y\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[dingtalk-oauth] navigation-blocked: dingtalk.com/\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

TEST_F(DingTalkWindowTest, PopupsOfTrustedPagesLoadInTheWindowAndHttpsLoadsRevealIt) {
  ASSERT_TRUE(open_dingtalk_oauth_window(app, "https://login.dingtalk.com/a", "S"));
  // Sent before the trusted popup; it is dropped and leaves no trace in the log.
  app.handlers.on_new_window("https://evil.test/x");
  app.handlers.on_new_window("https://login.dingtalk.com/popup");
  // A popup gets no window of its own. Its address is loaded into the existing one by a task,
  // hence the wait.
  ASSERT_TRUE(eventually([&] { return app.window->calls().back() == "load https://login.dingtalk.com/popup"; }));

  app.handlers.on_page_load("about:blank", PageLoadEvent::Started);
  app.handlers.on_page_load("https://login.dingtalk.com/a?q=1", PageLoadEvent::Started);
  ASSERT_TRUE(eventually([&] { return app.window->calls().back() == "focus"; }));
  // The window has to be visible before it can take the focus, so show comes directly before it.
  EXPECT_EQ(app.window->calls()[app.window->calls().size() - 2], "show");
  app.handlers.on_page_load("https://login.dingtalk.com/a?q=1", PageLoadEvent::Finished);
  std::string const log = diagnostics.log_text();
  EXPECT_NE(log.find("page-load: Started: blank\n"), std::string::npos) << log;
  EXPECT_NE(log.find("page-load: Finished: login.dingtalk.com/a\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("evil"), std::string::npos);
}

TEST_F(DingTalkWindowTest, CancelClosesTheWindowAndSucceedsWithoutOne) {
  // With no window open, cancelling has nothing to do and still reports success.
  EXPECT_TRUE(dingtalk_oauth_cancel(app));
  ASSERT_TRUE(open_dingtalk_oauth_window(app, "https://login.dingtalk.com/a", "S"));
  EXPECT_TRUE(dingtalk_oauth_cancel(app));
  EXPECT_TRUE(app.window->closed);
  // Cancelling is the user's own choice, so neither a ticket nor an error event goes out.
  EXPECT_TRUE(app.app.events().empty());
  // Once it is gone, a start builds a new one.
  ASSERT_TRUE(open_dingtalk_oauth_window(app, "https://login.dingtalk.com/a", "S"));
  EXPECT_EQ(app.builds, 2);
}

}  // namespace
}  // namespace orv
