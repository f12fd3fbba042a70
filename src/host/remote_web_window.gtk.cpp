// Windows of remote pages on GTK 3 + WebKitGTK 4.1: a toplevel with one web view on an ephemeral context of
// its own, whose navigations, new-window requests and page loads are handed to the core's handlers.
#include "host/remote_web_window.gtk.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "host/gobject_ptr.gtk.h"
#include "host/render_probe.gtk.h"
#include "host/window_setup.gtk.h"
#include "support/panic.h"

namespace orv {
namespace {

// A cookie store that does not answer within this long is broken; the caller gets a failure, not a hang.
constexpr auto kCookieStoreWait = std::chrono::seconds(10);

struct CertificateAllowance {
  std::string pem;
  std::string host;
};

// Guards certificate_allowance(). It is allocated once and never freed, so it stays usable while
// static objects are destroyed at exit.
std::mutex& allowance_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// Hold allowance_mutex() while using the returned reference, since build() reads the slot on the
// main thread and the setter may run on another.
std::optional<CertificateAllowance>& certificate_allowance() {
  static auto* allowance = new std::optional<CertificateAllowance>;
  return *allowance;
}

std::string uri_of(WebKitURIRequest* request) {
  char const* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

SoupSameSitePolicy soup_same_site(CookieSameSite policy) {
  switch (policy) {
    case CookieSameSite::None:
      return SOUP_SAME_SITE_POLICY_NONE;
    case CookieSameSite::Strict:
      return SOUP_SAME_SITE_POLICY_STRICT;
    case CookieSameSite::Lax:
      break;
  }
  return SOUP_SAME_SITE_POLICY_LAX;
}

}  // namespace

class GtkRemoteWindow;

// State shared by the window set and its windows. Each window holds a reference, so one that a
// caller still keeps can reach the queue after GtkRemoteWindows is gone. A registered window and
// the registry own each other until forget() removes the entry. `mutex` guards `windows` alone;
// the other fields are set during construction and only read afterwards.
struct GtkRemoteWindows::Registry {
  AppHandle* app = nullptr;
  std::shared_ptr<MainLoopQueue> queue;
  std::string window_class;
  std::thread::id main_thread;
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<GtkRemoteWindow>, std::less<>> windows;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  // Runs `work` on the main thread and waits for it; at once when already there. `if_ended` when the loop
  // ended first.
  template <typename T>
  T on_main(std::function<T()> work, T if_ended) {
    // An empty result means the loop ended without running the work, so the fallback is returned.
    // Callers' lambdas capture locals by reference, which works only because this call waits for
    // them.
    auto result = invoke_on_main<T>(*queue, on_main_thread(), std::move(work));
    return result ? std::move(*result) : std::move(if_ended);
  }
};

// One remote window. build() creates the widgets, the signal handlers pass events to `handlers_`,
// and on_destroyed() clears the pointers, after which on_window() and set_cookie() fail instead of
// touching dead widgets. It must be owned by a shared_ptr, because close() and on_destroyed() call
// shared_from_this().
class GtkRemoteWindow final : public RemoteWebWindow, public std::enable_shared_from_this<GtkRemoteWindow> {
 public:
  GtkRemoteWindow(std::shared_ptr<GtkRemoteWindows::Registry> registry, std::string label,
                  RemoteWindowHandlers handlers)
      : registry_(std::move(registry)), label_(std::move(label)), handlers_(std::move(handlers)) {}

  // Main thread.
  Status build(WindowOptions const& options) {
    context_.reset(webkit_web_context_new_ephemeral());
    // Done before the view exists, because the module is set up through a context signal that
    // WebKit raises when it is about to start a web process.
    attach_web_process_module(context_.get());
    {
      std::lock_guard lock(allowance_mutex());
      if (auto const& allowance = certificate_allowance()) {
        GErrorPtr error;
        GObjectPtr<GTlsCertificate> certificate(g_tls_certificate_new_from_pem(allowance->pem.c_str(), -1, error.out()));
        if (!certificate) {
          return fail(error.message("invalid certificate"));
        }
        webkit_web_context_allow_tls_certificate_for_host(context_.get(), certificate.get(), allowance->host.c_str());
      }
    }

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    apply_window_options(GTK_WINDOW(window_), registry_->window_class, options);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), nullptr));
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_), web_view_acceleration_policy());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkRemoteWindow::on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkRemoteWindow::on_load_changed), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkRemoteWindow::on_destroyed), this);

    // The handlers are connected first, so this initial load also goes through on_decide_policy();
    // without an on_navigation handler it is cancelled.
    webkit_web_view_load_uri(view_, options.url.c_str());
    if (options.visible) {
      gtk_widget_show_all(window_);
      gtk_window_present(GTK_WINDOW(window_));
    }
    return ok();
  }

  Status set_cookie(RemoteCookie const& cookie) override {
    // Shared between this call and the completion callback: if the wait below times out, the
    // callback can still set the value later without touching a dead stack frame.
    auto promise = std::make_shared<std::promise<Status>>();
    auto future = promise->get_future();
    // This only starts the store. If the window is destroyed or the loop has ended, the function
    // returns here instead of waiting for an answer that would not come.
    ORV_TRY(registry_->on_main<Status>([&]() -> Status {
      if (window_ == nullptr) {
        return fail(gone_text());
      }
      // The age of -1 makes it a session cookie, with no expiry.
      SoupCookie* soup = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(),
                                         cookie.path.c_str(), -1);
      soup_cookie_set_secure(soup, cookie.secure ? TRUE : FALSE);
      soup_cookie_set_http_only(soup, cookie.http_only ? TRUE : FALSE);
      soup_cookie_set_same_site_policy(soup, soup_same_site(cookie.same_site));
      WebKitCookieManager* manager = webkit_web_context_get_cookie_manager(context_.get());
      gpointer pending = make_callback_data<std::shared_ptr<std::promise<Status>>>(promise);
      webkit_cookie_manager_add_cookie(
          manager, soup, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            auto answer = take_callback_data<std::shared_ptr<std::promise<Status>>>(data);
            GErrorPtr error;
            if (webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, error.out())) {
              (*answer)->set_value(ok());
            } else {
              (*answer)->set_value(fail(error.message("the cookie was not stored")));
            }
          },
          pending);
      soup_cookie_free(soup);
      return ok();
    }, fail(gone_text())));
    if (registry_->on_main_thread()) {
      // The answer comes from the loop this thread runs: turn it until it does.
      while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        g_main_context_iteration(nullptr, TRUE);
      }
    } else if (future.wait_for(kCookieStoreWait) != std::future_status::ready) {
      return fail("the cookie store did not answer");
    }
    return future.get();
  }

  Status load(std::string const& address) override {
    return on_window([&] { webkit_web_view_load_uri(view_, address.c_str()); });
  }
  Status show() override {
    return on_window([&] { gtk_widget_show_all(window_); });
  }
  Status hide() override {
    return on_window([&] { gtk_widget_hide(window_); });
  }
  Status focus() override {
    return on_window([&] { gtk_window_present(GTK_WINDOW(window_)); });
  }

  // The window leaves the registry at once; it is destroyed from the loop, never inside one of its own
  // signal handlers (a navigation handler may close it).
  Status close() override {
    // A window that already left the registry is closed or closing, so a repeated close succeeds
    // and posts no second destroy.
    if (!forget()) {
      return ok();
    }
    // The captured shared_ptr keeps the object alive until the task runs, since forget() has just
    // dropped the registry's reference. `window_` is checked again because the user may close the
    // window in between.
    registry_->app->run_on_main_thread([self = shared_from_this()] {
      if (self->window_ != nullptr) {
        gtk_widget_destroy(self->window_);
      }
    });
    return ok();
  }

 private:
  std::string gone_text() const { return "window not found: " + label_; }

  // Runs one widget call on the main thread. The null check happens there too, on the thread that
  // clears `window_`, so the window cannot disappear between the check and the call.
  Status on_window(std::function<void()> const& work) {
    return registry_->on_main<Status>([&]() -> Status {
      if (window_ == nullptr) {
        return fail(gone_text());
      }
      work();
      return ok();
    }, fail(gone_text()));
  }

  // Takes the window out of the registry; false when it was no longer there.
  bool forget() {
    std::lock_guard lock(registry_->mutex);
    auto it = registry_->windows.find(label_);
    // The pointer is compared as well as the label: after "login" is closed, a new "login" may be
    // registered before the old one's destroy signal arrives, and that signal must not remove the
    // new entry.
    if (it == registry_->windows.end() || it->second.get() != this) {
      return false;
    }
    registry_->windows.erase(it);
    return true;
  }

  // Runs a handler and reports whatever it throws, because a C++ exception must not unwind through
  // the C frames of GTK and WebKit that called us.
  template <typename F>
  static void guarded(F&& work) {
    try {
      work();
    } catch (...) {
      report_panic(panic_info_from(std::current_exception()));
    }
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<GtkRemoteWindow*>(data);
    // Returning FALSE leaves responses to WebKit's default. They have to go before the cast below,
    // which is valid only for navigation and new-window decisions.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string const address = uri_of(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      if (self->handlers_.on_new_window) {
        guarded([&] { self->handlers_.on_new_window(address); });
      }
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // A handler that fails cancels: an address nobody judged is not loaded.
    NavigationPolicy policy = NavigationPolicy::Cancel;
    if (self->handlers_.on_navigation) {
      guarded([&] { policy = self->handlers_.on_navigation(address); });
    }
    if (policy == NavigationPolicy::Allow) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkRemoteWindow*>(data);
    if ((event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) || !self->handlers_.on_page_load) {
      return;
    }
    char const* uri = webkit_web_view_get_uri(view);
    std::string const address = uri != nullptr ? uri : "";
    PageLoadEvent const kind = event == WEBKIT_LOAD_STARTED ? PageLoadEvent::Started : PageLoadEvent::Finished;
    guarded([&] { self->handlers_.on_page_load(address, kind); });
  }

  static void on_destroyed(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkRemoteWindow*>(data);
    // Keeps the object alive until this handler returns, whoever held it last.
    auto const keep = self->shared_from_this();
    // Disconnects the view's signals while `view_` is still valid, so none can reach `self` later,
    // when it may be freed.
    g_signal_handlers_disconnect_by_data(self->view_, self);
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->forget();
  }

  std::shared_ptr<GtkRemoteWindows::Registry> registry_;
  std::string label_;
  RemoteWindowHandlers handlers_;
  GObjectPtr<WebKitWebContext> context_;
  GtkWidget* window_ = nullptr;     // main thread only; null once destroyed
  WebKitWebView* view_ = nullptr;  // owned by the window
};

GtkRemoteWindows::GtkRemoteWindows(AppHandle& app, std::shared_ptr<MainLoopQueue> queue, std::string window_class)
    : registry_(std::make_shared<Registry>()) {
  registry_->app = &app;
  registry_->queue = std::move(queue);
  registry_->window_class = std::move(window_class);
  // The constructing thread is taken as the main thread, so construction on another one would make
  // on_main_thread() wrong for every window.
  registry_->main_thread = std::this_thread::get_id();
}

GtkRemoteWindows::~GtkRemoteWindows() = default;

Result<std::shared_ptr<RemoteWebWindow>> GtkRemoteWindows::create(WindowOptions const& options,
                                                                  RemoteWindowHandlers handlers) {
  using Built = Result<std::shared_ptr<RemoteWebWindow>>;
  return registry_->on_main<Built>([&]() -> Built {
    {
      std::lock_guard lock(registry_->mutex);
      // Checking here and inserting later under a second lock leaves no gap, as windows are added
      // only in this function and it runs on the main thread.
      if (registry_->windows.contains(options.label)) {
        return fail("a window with label `" + options.label + "` already exists");
      }
    }
    auto window = std::make_shared<GtkRemoteWindow>(registry_, options.label, std::move(handlers));
    {
      std::lock_guard lock(registry_->mutex);
      // Registered before build(), so a handler called while it builds can already find the window
      // by label. The lock is released first, because on_destroyed() locks the same non-recursive
      // mutex through forget().
      registry_->windows[options.label] = window;
    }
    if (Status built = window->build(options); !built) {
      std::lock_guard lock(registry_->mutex);
      registry_->windows.erase(options.label);
      return fail(built.error());
    }
    return std::shared_ptr<RemoteWebWindow>(window);
  }, fail("the application has ended"));
}

// Locks, so any thread may call it. The result keeps the object alive, not its widgets: after a
// destroy, load() and the like fail with "window not found".
std::shared_ptr<RemoteWebWindow> GtkRemoteWindows::find(std::string_view label) {
  std::lock_guard lock(registry_->mutex);
  auto it = registry_->windows.find(label);
  return it == registry_->windows.end() ? nullptr : it->second;
}

void allow_remote_window_certificate_for_testing(std::string certificate_pem, std::string host) {
  std::lock_guard lock(allowance_mutex());
  // A single slot: a second call replaces the first certificate and host, and windows already
  // built keep what they were given.
  certificate_allowance() = CertificateAllowance{std::move(certificate_pem), std::move(host)};
}

}  // namespace orv
