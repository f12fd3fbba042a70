#pragma once

// The application's own windows: a GTK top-level with one web view each, by label. App windows get the bridge
// script, the page policy and the permission rules; windows with remote content get none of them.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "host/app_handle.h"
#include "host/asset_source.h"
#include "host/gtk_bridge.gtk.h"
#include "support/result.h"

namespace orv {

// What the windows tell the application; each runs on the main thread.
struct GtkWindowHooks {
  std::function<void(std::string const& label)> page_load_started;
  std::function<void(char const* uri)> external_link;  // an http or https link the user followed
  std::function<void()> last_window_closed;
};

// Main thread only, except `has`.
class GtkWindows {
 public:
  // `assets` gives app pages their documents up front (null: every page is asked from the scheme).
  GtkWindows(std::string window_class, WebKitWebContext* web_context, std::shared_ptr<AssetSource const> assets,
             GtkWindowHooks hooks)
      : window_class_(std::move(window_class)),
        web_context_(web_context),
        assets_(std::move(assets)),
        hooks_(std::move(hooks)) {}
  GtkWindows(GtkWindows const&) = delete;
  GtkWindows& operator=(GtkWindows const&) = delete;

  // Calls from app windows go this way once the router exists.
  void set_bridge_route(BridgeRoute route) { route_ = std::move(route); }

  Status create(WindowOptions const& options);
  bool has(std::string_view label) const;
  bool focus(std::string_view label);
  void close(std::string_view label);
  Status step(std::string_view label, WindowStep step);
  WebKitWebView* view(std::string_view label) const;

  // Runs `script` in every app window whose page is, right now, a page of the app scheme.
  void evaluate_in_app_pages(std::string const& script);
  // A shown app window whose frame clock paces event delivery; null when none is shown.
  GtkWidget* frame_widget() const;
  // At the end of the loop: no page sees events or answers after this.
  void disconnect_all();

 private:
  struct Binding {
    GtkWindows* windows;
    std::string label;
  };
  struct Entry {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool remote = false;
    Binding* binding = nullptr;
    BridgeUploads uploads{};
    // Where the window is, for its owner's geometry_changed; reported once changes have settled.
    std::function<void(WindowGeometry const&)> geometry_changed;
    WindowGeometry geometry{};
    guint settle_source = 0;
  };

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer);
  static void on_window_destroyed(GtkWidget*, gpointer data);
  static void on_view_close(WebKitWebView*, gpointer data);
  static gboolean on_geometry_event(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_geometry_settled(gpointer data);
  void place(GtkWindow* window, WindowOptions const& options);
  // Reads the window's place into its entry and reports it.
  void report_geometry(Entry& entry);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data);
  void receive_call(std::string const& label, JSCValue* value, WebKitScriptMessageReply* reply);

  std::string window_class_;
  WebKitWebContext* web_context_;
  std::shared_ptr<AssetSource const> assets_;
  GtkWindowHooks hooks_;
  BridgeRoute route_;
  std::map<std::string, Entry, std::less<>> entries_;  // main thread only
  bool start_settling_ = false;                          // main thread only
  mutable std::mutex labels_mutex_;
  std::set<std::string, std::less<>> labels_;
};

}  // namespace orv
