// The application's windows and their web views: creation, page policy, permissions, load and destroy.
#include "host/gtk_windows.gtk.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "host/bridge_script.h"
#include "host/gobject_ptr.gtk.h"
#include "host/gtk_host.h"
#include "host/page_document.h"
#include "host/page_policy.h"
#include "host/render_probe.gtk.h"
#include "host/window_setup.gtk.h"
#include "support/heap.h"
#include "support/thread_pool.h"
#include "support/thread_affinity.h"

namespace orv {
namespace {

std::atomic<bool>& mock_capture_devices() {
  static std::atomic<bool> enabled = false;
  return enabled;
}

std::string page_address(std::string const& url) {
  if (url.find("://") != std::string::npos) {
    return url;
  }
  std::string path = url;
  while (!path.empty() && path.front() == '/') {
    path.erase(path.begin());
  }
  return std::string(kAppPageOrigin) + "/" + path;
}

}  // namespace

void use_mock_capture_devices_for_testing() { mock_capture_devices() = true; }

Status GtkWindows::create(WindowOptions const& options) {
  assert_on_main_thread();
  if (entries_.contains(options.label)) {
    return fail("a window with label `" + options.label + "` already exists");
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (options.transparent) {
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
    if (visual == nullptr) {
      gtk_widget_destroy(window);
      return fail("transparent windows are not supported on this screen");
    }
    gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  // The window class is the application id.
  apply_window_options(GTK_WINDOW(window), window_class_, options);
  place(GTK_WINDOW(window), options);

  auto* binding = static_cast<Binding*>(make_callback_data<Binding>(Binding{this, options.label}));
  GObjectPtr<WebKitUserContentManager> manager(webkit_user_content_manager_new());
  if (!options.remote_content) {
    char const* allow[] = {"app://*/*", nullptr};
    std::string_view source = bridge_user_script();
    GObjectPtr<WebKitUserScript, webkit_user_script_unref> script(
        webkit_user_script_new(std::string(source).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
    webkit_user_content_manager_add_script(manager.get(), script.get());
    std::string signal = "script-message-with-reply-received::" + std::string(kBridgeHandlerName);
    g_signal_connect(manager.get(), signal.c_str(), G_CALLBACK(&GtkWindows::on_script_message), binding);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        manager.get(), std::string(kBridgeHandlerName).c_str(), nullptr);
  }
  // The app's windows share one web process: each would otherwise start its own engine, script heap and
  // software rasteriser for pages of the same origin. Remote content keeps a process of its own.
  WebKitWebView* related = nullptr;
  if (!options.remote_content) {
    for (auto const& [label, entry] : entries_) {
      if (!entry.remote && entry.view != nullptr) {
        related = entry.view;
        break;
      }
    }
  }
  // The view takes its own reference of the manager.
  auto* view = WEBKIT_WEB_VIEW(related != nullptr
                                   ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                  "user-content-manager", manager.get(), nullptr)
                                   : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                  "user-content-manager", manager.get(), nullptr));
  if (options.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view), web_view_acceleration_policy());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(&GtkWindows::on_load_changed), binding);
  if (!options.remote_content) {
    // The interface may record from the microphone (granted below to its own pages only).
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    if (mock_capture_devices().load()) {
      webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkWindows::on_decide_policy), binding);
    g_signal_connect(view, "permission-request", G_CALLBACK(&GtkWindows::on_permission_request), nullptr);
    // The page's own window.close(), where the engine lets a page close its window.
    g_signal_connect(view, "close", G_CALLBACK(&GtkWindows::on_view_close), binding);
  }
  g_signal_connect_data(window, "destroy", G_CALLBACK(&GtkWindows::on_window_destroyed), binding,
                        &destroy_closure_data<Binding>, GConnectFlags(0));

  entries_[options.label] = Entry{.window = window,
                                  .view = view,
                                  .remote = options.remote_content,
                                  .binding = binding,
                                  .geometry_changed = options.geometry_changed,
                                  .geometry = options.restore.value_or(WindowGeometry{})};
  if (options.geometry_changed) {
    g_signal_connect(window, "configure-event", G_CALLBACK(&GtkWindows::on_geometry_event), binding);
    g_signal_connect(window, "window-state-event", G_CALLBACK(&GtkWindows::on_geometry_event), binding);
  }
  {
    std::lock_guard lock(labels_mutex_);
    labels_.insert(options.label);
  }
  std::string const address = page_address(options.url);
  std::optional<std::string> document;
  if (!options.remote_content && assets_ != nullptr) {
    document = app_page_document(*assets_, address);
  }
  if (document) {
    // The page comes with the navigation: the engine parses it without a round trip to the scheme first.
    GObjectPtr<GBytes, g_bytes_unref> bytes(g_bytes_new(document->data(), document->size()));
    webkit_web_view_load_bytes(view, bytes.get(), "text/html", "UTF-8", address.c_str());
  } else {
    webkit_web_view_load_uri(view, address.c_str());
  }
  if (options.visible) {
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
  }
  return ok();
}

bool GtkWindows::has(std::string_view label) const {
  std::lock_guard lock(labels_mutex_);
  return labels_.contains(label);
}

bool GtkWindows::focus(std::string_view label) {
  assert_on_main_thread();
  auto it = entries_.find(label);
  if (it == entries_.end()) {
    return false;
  }
  GtkWindow* window = GTK_WINDOW(it->second.window);
  gtk_widget_show(it->second.window);
  // A minimised window stays minimised: bringing it forward must not restore it.
  GdkWindow* gdk_window = gtk_widget_get_window(it->second.window);
  bool minimised = gdk_window != nullptr && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (!minimised) {
    gtk_window_present(window);
  }
  return true;
}

void GtkWindows::close(std::string_view label) {
  assert_on_main_thread();
  auto it = entries_.find(label);
  if (it != entries_.end()) {
    gtk_widget_destroy(it->second.window);
  }
}

Status GtkWindows::step(std::string_view label, WindowStep step) {
  assert_on_main_thread();
  auto it = entries_.find(label);
  if (it == entries_.end()) {
    return fail("window not found: " + std::string(label));
  }
  GtkWindow* window = GTK_WINDOW(it->second.window);
  switch (step) {
    case WindowStep::Show:
      gtk_widget_show_all(it->second.window);
      break;
    case WindowStep::Unminimize:
      gtk_window_deiconify(window);
      break;
    case WindowStep::Focus:
      gtk_window_present(window);
      break;
  }
  return ok();
}

WebKitWebView* GtkWindows::view(std::string_view label) const {
  auto it = entries_.find(label);
  return it == entries_.end() ? nullptr : it->second.view;
}

// Events go to the app windows whose page is, right now, a page of the app scheme: a window that shows
// anything else gets none.
void GtkWindows::evaluate_in_app_pages(std::string const& script) {
  assert_on_main_thread();
  for (auto& [label, entry] : entries_) {
    if (entry.remote) {
      continue;
    }
    char const* uri = webkit_web_view_get_uri(entry.view);
    if (uri == nullptr || !is_app_page(uri)) {
      continue;
    }
    webkit_web_view_evaluate_javascript(entry.view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

GtkWidget* GtkWindows::frame_widget() const {
  assert_on_main_thread();
  for (auto const& [label, entry] : entries_) {
    if (!entry.remote && gtk_widget_get_mapped(entry.window)) {
      return entry.window;
    }
  }
  return nullptr;
}

void GtkWindows::disconnect_all() {
  for (auto& [label, entry] : entries_) {
    // A move that had not settled yet is still reported: the run ends here.
    if (entry.settle_source != 0) {
      g_source_remove(entry.settle_source);
      entry.settle_source = 0;
      report_geometry(entry);
    }
    g_signal_handlers_disconnect_by_data(entry.window, entry.binding);
  }
}

void GtkWindows::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  GtkWindows& windows = *binding->windows;
  if (event == WEBKIT_LOAD_FINISHED && !windows.start_settling_) {
    // The start's burst (the toolkit, the web context, the first page's calls and the interface's later
    // chunks) has freed much of what it allocated by a few seconds after the first load: its pages go back.
    // The trim takes the allocator's locks and walks every heap, so it runs off the main thread.
    windows.start_settling_ = true;
    constexpr guint kStartSettledSeconds = 5;
    g_timeout_add_seconds(kStartSettledSeconds, [](gpointer) -> gboolean {
      BlockingPool::shared().post(&release_free_heap_memory);
      return G_SOURCE_REMOVE;
    }, nullptr);
  }
  if (event != WEBKIT_LOAD_STARTED) {
    return;
  }
  // A new page: pieces of the old one's unfinished calls are dropped.
  if (auto entry = windows.entries_.find(binding->label); entry != windows.entries_.end()) {
    entry->second.uploads = BridgeUploads{};
  }
  if (windows.hooks_.page_load_started) {
    windows.hooks_.page_load_started(binding->label);
  }
}

// App windows show app pages only. A top-level navigation elsewhere, and every new window a page asks for,
// is refused; an http or https link the user followed goes to the system opener instead.
gboolean GtkWindows::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    return FALSE;
  }
  auto* binding = static_cast<Binding*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  char const* target = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  // Only a followed link counts: a gesture also carries over to script that the page runs afterwards.
  bool const link_followed = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  NavigationVerdict verdict = decide_navigation(target != nullptr ? target : "", link_followed,
                                                type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION);
  if (verdict == NavigationVerdict::Allow) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  if (verdict == NavigationVerdict::OpenExternally && binding->windows->hooks_.external_link) {
    binding->windows->hooks_.external_link(target);
  }
  return TRUE;
}

// The microphone and the device list for the app's own pages; everything else is denied without asking.
gboolean GtkWindows::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  PagePermission permission = PagePermission::Other;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    bool const audio = webkit_user_media_permission_is_for_audio_device(media);
    bool const video = webkit_user_media_permission_is_for_video_device(media) ||
                       webkit_user_media_permission_is_for_display_device(media);
    permission = audio && !video ? PagePermission::Microphone : PagePermission::Camera;
  } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    permission = PagePermission::DeviceEnumeration;
  } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    permission = PagePermission::Geolocation;
  } else if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    permission = PagePermission::Notifications;
  } else if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) {
    permission = PagePermission::PointerLock;
  }
  char const* uri = webkit_web_view_get_uri(view);
  if (allow_page_permission(permission, uri != nullptr ? uri : "")) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

void GtkWindows::on_window_destroyed(GtkWidget*, gpointer data) {
  assert_on_main_thread();
  auto* binding = static_cast<Binding*>(data);
  GtkWindows& windows = *binding->windows;
  if (auto entry = windows.entries_.find(binding->label); entry != windows.entries_.end()) {
    if (entry->second.settle_source != 0) {
      g_source_remove(entry->second.settle_source);
      entry->second.settle_source = 0;
      windows.report_geometry(entry->second);
    }
  }
  windows.entries_.erase(binding->label);
  {
    std::lock_guard lock(windows.labels_mutex_);
    windows.labels_.erase(binding->label);
  }
  if (windows.entries_.empty() && windows.hooks_.last_window_closed) {
    windows.hooks_.last_window_closed();
  }
}

// A restored window takes its remembered size, and its position while that lies on a monitor; a window opened
// from another is cascaded from it, so that it does not cover it exactly.
void GtkWindows::place(GtkWindow* window, WindowOptions const& options) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (options.restore) {
    WindowGeometry const& saved = *options.restore;
    int const width = std::max(saved.width, options.min_width.value_or(0));
    int const height = std::max(saved.height, options.min_height.value_or(0));
    gtk_window_set_default_size(window, width, height);
    std::vector<WindowRect> monitors;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkRectangle area{};
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
      monitors.push_back({area.x, area.y, area.width, area.height});
    }
    if (auto position = restorable_position({saved.x, saved.y, width, height, false}, monitors)) {
      gtk_window_set_position(window, GTK_WIN_POS_NONE);
      gtk_window_move(window, position->x, position->y);
    }
    if (saved.maximized) {
      gtk_window_maximize(window);
    }
    return;
  }
  if (options.cascade_from.empty()) {
    return;
  }
  auto anchor = entries_.find(options.cascade_from);
  if (anchor == entries_.end() || !gtk_widget_get_mapped(anchor->second.window)) {
    return;
  }
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(anchor->second.window));
  if (monitor == nullptr) {
    return;
  }
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  WindowRect from;
  gtk_window_get_position(GTK_WINDOW(anchor->second.window), &from.x, &from.y);
  gtk_window_get_size(GTK_WINDOW(anchor->second.window), &from.width, &from.height);
  std::vector<WindowPoint> taken;
  for (auto const& [label, entry] : entries_) {
    if (gtk_widget_get_mapped(entry.window)) {
      WindowPoint corner;
      gtk_window_get_position(GTK_WINDOW(entry.window), &corner.x, &corner.y);
      taken.push_back(corner);
    }
  }
  WindowPoint const point =
      cascade_position(from, options.width, options.height, taken, {area.x, area.y, area.width, area.height});
  gtk_window_set_position(window, GTK_WIN_POS_NONE);
  gtk_window_move(window, point.x, point.y);
}

// Moves and resizes come in bursts (a drag gives one per frame): the place is reported once they pause.
gboolean GtkWindows::on_geometry_event(GtkWidget*, GdkEvent*, gpointer data) {
  constexpr guint kSettleMilliseconds = 500;
  auto* binding = static_cast<Binding*>(data);
  auto entry = binding->windows->entries_.find(binding->label);
  if (entry != binding->windows->entries_.end()) {
    if (entry->second.settle_source != 0) {
      g_source_remove(entry->second.settle_source);
    }
    entry->second.settle_source = g_timeout_add(kSettleMilliseconds, &GtkWindows::on_geometry_settled, binding);
  }
  return FALSE;
}

gboolean GtkWindows::on_geometry_settled(gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  auto entry = binding->windows->entries_.find(binding->label);
  if (entry != binding->windows->entries_.end()) {
    entry->second.settle_source = 0;
    binding->windows->report_geometry(entry->second);
  }
  return G_SOURCE_REMOVE;
}

void GtkWindows::report_geometry(Entry& entry) {
  GdkWindow* gdk_window = gtk_widget_get_window(entry.window);
  GdkWindowState const state = gdk_window != nullptr ? gdk_window_get_state(gdk_window) : GdkWindowState(0);
  // The size and position worth keeping are those of the window in its normal state.
  constexpr int kNotNormal = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED;
  if ((state & kNotNormal) == 0) {
    GtkWindow* window = GTK_WINDOW(entry.window);
    gtk_window_get_position(window, &entry.geometry.x, &entry.geometry.y);
    gtk_window_get_size(window, &entry.geometry.width, &entry.geometry.height);
  }
  entry.geometry.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  if (entry.geometry.width > 0 && entry.geometry.height > 0 && entry.geometry_changed) {
    entry.geometry_changed(entry.geometry);
  }
}

void GtkWindows::on_view_close(WebKitWebView*, gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  binding->windows->close(binding->label);
}

gboolean GtkWindows::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  binding->windows->receive_call(binding->label, value, reply);
  return TRUE;
}

// A script message of an app window; the bridge answers it.
void GtkWindows::receive_call(std::string const& label, JSCValue* value, WebKitScriptMessageReply* reply) {
  assert_on_main_thread();
  auto entry = entries_.find(label);
  if (entry == entries_.end() || route_.router == nullptr) {
    webkit_script_message_reply_return_error_message(reply, "invalid bridge message");
    return;
  }
  CommandRequest request;
  request.window_label = label;
  char const* uri = webkit_web_view_get_uri(entry->second.view);
  request.origin = origin_of(uri != nullptr ? uri : "");
  receive_bridge_message(route_, std::move(request), entry->second.uploads, value, reply);
}

}  // namespace orv
