/*
 * Runs the DingTalk login in one remote window, found by its label. Opening it writes the state
 * cookie and then loads the authorize address; from there the handlers steer: navigation is
 * allowed, blocked or recognised as the success page, trusted popups are loaded into the same
 * window, and a page that starts loading may reveal it. The success page's ticket is emitted as an
 * event and the window is closed. Tasks posted to the worker pool look the window up again, since
 * it may have gone by then. The log writer is the only state kept here, guarded by a mutex.
 */
#include "accounts/dingtalk_oauth_window.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "accounts/dingtalk_oauth_rules.h"
#include "context/app_context.h"
#include "host/app_handle.h"
#include "support/thread_pool.h"
#include "support/url.h"

namespace orv {
namespace {

constexpr std::string_view kBlankAddress = "about:blank";
constexpr int kWindowWidth = 520;
constexpr int kWindowHeight = 720;
constexpr int kWindowMinWidth = 420;
constexpr int kWindowMinHeight = 620;
constexpr std::string_view kCookieScopedPath = "/api/auth/dingtalk";

std::shared_ptr<RemoteWebWindow> find_login_window(AppHandle& app) {
  return app.find_remote_window(kDingTalkWindowLabel);
}

void reveal_dingtalk_oauth_window(AppHandle& app) {
  if (auto window = find_login_window(app)) {
    (void)window->show();
    (void)window->focus();
  }
}

// A popup gets no window of its own: its address replaces the page in the login window. Nothing
// happens if that window has closed or the address does not parse.
void follow_dingtalk_oauth_popup(AppHandle& app, std::string const& address) {
  auto window = find_login_window(app);
  if (window && Url::parse(address)) {
    (void)window->load(address);
  }
}

void deliver_dingtalk_ticket(AppHandle& app, std::string const& ticket) {
  // The ticket is emitted before any window work, so a window that fails to show or close cannot
  // hold it back; a failed close is only logged.
  app.emit(kDingTalkTicketEvent, Json(ticket));
  if (app.has_window(kMainWindowLabel)) {
    (void)app.window_step(kMainWindowLabel, WindowStep::Show);
    (void)app.window_step(kMainWindowLabel, WindowStep::Focus);
  }
  if (Status closed = close_dingtalk_oauth_window(app); !closed) {
    log_dingtalk_oauth("window-close-failed", closed.error());
  }
}

// The window is shown when a page of a trusted remote site starts loading (https; the dev services' own
// http origin as well).
bool reveals_window(std::string const& address) {
  auto url = Url::parse(address);
  if (!url) {
    return false;
  }
  // Only the scheme is tested here; hosts are judged in handle_dingtalk_oauth_callback.
  if (url->scheme() == "https") {
    return true;
  }
  DingTalkHosts const hosts = dingtalk_hosts();
  // The http test is needed besides the trust test, which also accepts "about:" addresses; without
  // it the initial blank page would reveal the window on a loopback setup.
  return hosts.account_service_on_loopback_http && url->scheme() == "http" && is_trusted_oauth_host(address, hosts);
}

void spawn(std::function<void()> task) { WorkerPool::shared().post(std::move(task)); }

std::mutex log_writer_mutex;
DingTalkOAuthLogWriter log_writer;

}  // namespace

void log_dingtalk_oauth(std::string_view kind, std::string_view message) {
  DingTalkOAuthLogWriter writer;
  {
    std::lock_guard lock(log_writer_mutex);
    // The writer is copied under the lock and called after it is released, so it may itself log or
    // replace the writer without deadlock. A writer just swapped out can still receive a line from
    // a thread that had already copied it.
    writer = log_writer;
  }
  if (writer) writer(kDingTalkLogTag, fmt::format("{}: {}", kind, message));
}

DingTalkOAuthLogWriter set_dingtalk_oauth_log_writer(DingTalkOAuthLogWriter writer) {
  std::lock_guard lock(log_writer_mutex);
  return std::exchange(log_writer, std::move(writer));
}

Status open_dingtalk_oauth_window(AppHandle& app, std::string const& authorize_url, std::string const& state) {
  std::shared_ptr<RemoteWebWindow> window = find_login_window(app);
  // A re-used window is hidden so that the previous attempt's page is out of sight until a new
  // page starts loading. Its handlers stay as they were set at creation.
  if (window) {
    (void)window->hide();
  } else {
    if (!Url::parse(kBlankAddress)) {
      return fail("无法创建登录窗口");
    }
    WindowOptions options;
    options.label = std::string(kDingTalkWindowLabel);
    options.url = std::string(kBlankAddress);
    options.title = std::string(kDingTalkWindowTitle);
    options.width = kWindowWidth;
    options.height = kWindowHeight;
    options.min_width = kWindowMinWidth;
    options.min_height = kWindowMinHeight;
    options.remote_content = true;
    // The handlers keep this raw pointer and their posted tasks a reference, so the app handle
    // must outlive both the window and those tasks.
    AppHandle* handle = &app;
    RemoteWindowHandlers handlers;
    handlers.on_navigation = [handle](std::string const& address) {
      return handle_dingtalk_oauth_callback(*handle, address);
    };
    handlers.on_new_window = [handle](std::string const& address) { on_dingtalk_oauth_new_window(*handle, address); };
    handlers.on_page_load = [handle](std::string const& address, PageLoadEvent event) {
      on_dingtalk_oauth_page_load(*handle, address, event);
    };
    auto built = app.create_remote_window(options, std::move(handlers));
    if (!built) {
      return fail(fmt::format("无法创建钉钉登录窗口：{}", built.error()));
    }
    window = std::move(*built);
  }
  return prime_dingtalk_oauth_webview(*window, authorize_url, state);
}

Status prime_dingtalk_oauth_webview(RemoteWebWindow& window, std::string const& authorize_url,
                                    std::string const& state) {
  std::string const host = dingtalk_hosts().account_host;
  // Two cookies share the name and value but differ in path; the second covers the callback path
  // "/api/auth/dingtalk/callback". A repeated login overwrites both, since a cookie is replaced
  // when name, domain and path match.
  for (std::string_view path : {std::string_view("/"), kCookieScopedPath}) {
    // Lax lets the cookie travel when DingTalk's site sends the window back to the callback by a
    // top-level GET navigation; Strict would withhold it.
    RemoteCookie cookie{.name = std::string(kDingTalkStateCookieName),
                        .value = state,
                        .domain = host,
                        .path = std::string(path),
                        .secure = true,
                        .http_only = true,
                        .same_site = CookieSameSite::Lax};
    if (Status set = window.set_cookie(cookie); !set) {
      return fail(fmt::format("无法写入 OAuth Cookie：{}", set.error()));
    }
  }
  if (!Url::parse(authorize_url)) {
    return fail(std::string(kAuthorizeUrlInvalidText));
  }
  // Loading comes last, because the state cookie has to be in place before the login can return to
  // the callback.
  if (Status loaded = window.load(authorize_url); !loaded) {
    return fail(fmt::format("无法打开钉钉授权页：{}", loaded.error()));
  }
  return ok();
}

Status close_dingtalk_oauth_window(AppHandle& app) {
  auto window = find_login_window(app);
  if (!window) {
    return ok();
  }
  return window->close();
}

Status dingtalk_oauth_cancel(AppHandle& app) { return close_dingtalk_oauth_window(app); }

NavigationPolicy handle_dingtalk_oauth_callback(AppHandle& app, std::string const& address) {
  DingTalkHosts const hosts = dingtalk_hosts();
  // Tested before the trust check: the success page is on hosts that check also accepts, so in the
  // other order it would load and its ticket would go unread.
  if (is_dingtalk_callback_url(address, hosts)) {
    if (auto ticket = read_dingtalk_callback_ticket(address)) {
      // The task owns its ticket, since it can run after this handler has returned and the address
      // is gone.
      spawn([&app, ticket = std::move(*ticket)] { deliver_dingtalk_ticket(app, ticket); });
    } else {
      log_dingtalk_oauth("callback-failed", kMissingTicketText);
      app.emit(kDingTalkErrorEvent, Json(std::string(kMissingTicketText)));
      if (Status closed = close_dingtalk_oauth_window(app); !closed) {
        log_dingtalk_oauth("window-close-failed", closed.error());
      }
    }
    // The success page itself is never loaded in the window.
    return NavigationPolicy::Cancel;
  }
  if (is_trusted_oauth_host(address, hosts)) {
    return NavigationPolicy::Allow;
  }
  // Only host and path are logged, because a query can carry a ticket or state.
  log_dingtalk_oauth("navigation-blocked", dingtalk_log_location(address));
  return NavigationPolicy::Cancel;
}

void on_dingtalk_oauth_new_window(AppHandle& app, std::string const& address) {
  if (is_trusted_oauth_host(address, dingtalk_hosts())) {
    // The address is captured by value for the later task. An untrusted popup is dropped without a
    // log line.
    spawn([&app, address] { follow_dingtalk_oauth_popup(app, address); });
  }
}

void on_dingtalk_oauth_page_load(AppHandle& app, std::string const& address, PageLoadEvent event) {
  // Only the start of a load reveals the window; a finished load is just logged, for example as
  // "page-load: Finished: host/path".
  if (event == PageLoadEvent::Started && reveals_window(address)) {
    spawn([&app] { reveal_dingtalk_oauth_window(app); });
  }
  std::string_view const name = event == PageLoadEvent::Started ? "Started" : "Finished";
  log_dingtalk_oauth("page-load", fmt::format("{}: {}", name, dingtalk_log_location(address)));
}

}  // namespace orv
