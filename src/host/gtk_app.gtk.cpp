// The GTK 3 + WebKitGTK 4.1 backend of the host: windows, web views, the app schemes, the JS bridge, the
// main-thread queue and the event loop.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <glib-unix.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "host/app_paths.h"
#include "host/bridge_script.h"
#include "host/call_arguments.h"
#include "host/command_router.h"
#include "host/gobject_ptr.gtk.h"
#include "host/gtk_host.h"
#include "host/gtk_schemes.gtk.h"
#include "host/main_loop_queue.h"
#include "host/page_policy.h"
#include "host/platform_plugins.gtk.h"
#include "host/remote_web_window.gtk.h"
#include "host/window_setup.gtk.h"
#include "support/panic.h"
#include "support/thread_affinity.h"

namespace orv {
namespace {

constexpr std::string_view kAppScheme = "app";
constexpr std::string_view kAppOrigin = kAppPageOrigin;

std::atomic<bool>& mock_capture_devices() {
  static std::atomic<bool> enabled = false;
  return enabled;
}

std::string to_json_text(Json const& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

class GtkApplicationHost;

struct ViewBinding {
  GtkApplicationHost* host;
  std::string label;
};

class GtkApplicationHost final : public Application, public AppHandle {
 public:
  GtkApplicationHost(std::shared_ptr<StateRegistry> state, std::vector<std::string> arguments)
      : state_(std::move(state)),
        arguments_(std::move(arguments)),
        main_thread_(std::this_thread::get_id()),
        queue_(std::make_shared<MainLoopQueue>([this] {
          g_idle_add_full(G_PRIORITY_DEFAULT, &GtkApplicationHost::on_drain, this, nullptr);
        })) {
    mark_main_thread();
  }

  // ---- building -------------------------------------------------------------------------------------------

  void set_context(AppContext context) { context_ = std::move(context); }
  AppContext const& context() const { return context_; }

  Status start_toolkit(std::vector<std::pair<std::string, SchemeHandler>> schemes) {
    g_set_prgname(context_.config.identifier.c_str());
    g_set_application_name(context_.config.product_name.c_str());
    // Before the toolkit starts, or it derives a capitalised class from the program name.
    gdk_set_program_class(context_.config.identifier.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
      return fail("failed to initialize GTK: cannot open the display");
    }
    apply_default_icon();
    remote_windows_ = std::make_unique<GtkRemoteWindows>(*this, queue_, context_.config.identifier);

    web_context_.reset(webkit_web_context_new());
    auto register_scheme = [&](std::string const& scheme, SchemeHandler handler) {
      register_gtk_uri_scheme(web_context_.get(), *this, scheme, std::move(handler));
      local_origins_.insert(scheme + "://localhost");
    };
    register_scheme(std::string(kAppScheme), app_asset_scheme_handler(context_.assets));
    for (auto& [scheme, handler] : schemes) {
      register_scheme(scheme, std::move(handler));
    }
    return ok();
  }

  void set_router(std::vector<std::unique_ptr<Plugin>> plugins, std::shared_ptr<CommandHandler> handler) {
    plugins_ = std::move(plugins);
    std::vector<Plugin*> routed;
    for (auto const& plugin : plugins_) {
      routed.push_back(plugin.get());
    }
    router_ = std::make_unique<CommandRouter>(std::move(routed), std::move(handler), local_origins_,
                                              context_.command_access);
    ipc_ = &IpcThread::start();
  }

  void set_setup_hook(SetupHook hook) { setup_hook_ = std::move(hook); }
  void set_page_load_callback(PageLoadCallback callback) { page_load_callback_ = std::move(callback); }
  void set_external_link_callback(ExternalLinkCallback callback) { external_link_ = std::move(callback); }

  // ---- test support ---------------------------------------------------------------------------------------

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  using EvaluationDone = std::function<void(Result<Json>)>;

  // Main thread only. `done` is called exactly once, on the main thread.
  void evaluate_in_window(std::string const& label, std::string const& body, EvaluationDone done) {
    assert_on_main_thread();
    auto window = windows_.find(label);
    if (window == windows_.end()) {
      done(fail("window not found: " + label));
      return;
    }
    gpointer pending = make_callback_data<EvaluationDone>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        window->second.view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<EvaluationDone> finish = take_callback_data<EvaluationDone>(data);
          GErrorPtr error;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, error.out());
          if (value == nullptr) {
            (*finish)(fail(error.message("the script failed")));
            return;
          }
          GObjectPtr<JSCValue> owned(value);
          if (jsc_value_is_undefined(value) || jsc_value_is_null(value)) {
            (*finish)(Json(nullptr));
            return;
          }
          GCharPtr json(jsc_value_to_json(value, 0));
          Json parsed = json ? Json::parse(json.get(), nullptr, false) : Json(nullptr);
          if (parsed.is_discarded()) {
            (*finish)(fail("the result is not JSON"));
            return;
          }
          (*finish)(std::move(parsed));
        },
        pending);
  }

  // ---- Application ----------------------------------------------------------------------------------------

  AppHandle& handle() override { return *this; }

  int run(RunEventCallback callback) override {
    assert_on_main_thread();
    callback_ = std::move(callback);
    g_unix_signal_add(SIGTERM, &GtkApplicationHost::on_stop_signal, this);
    g_unix_signal_add(SIGINT, &GtkApplicationHost::on_stop_signal, this);

    if (setup_hook_) {
      if (Status status = setup_hook_(*this, context_.config); !status) {
        std::fprintf(stderr, "[orvendale] setup failed: %s\n", status.error().c_str());
        return 1;
      }
    }
    deliver(RunEvent{.kind = RunEventKind::Ready});
    if (!quit_requested_) {
      loop_running_ = true;
      gtk_main();
      loop_running_ = false;
    }
    // The windows go first, so that no page sees events or answers after the Exit event.
    for (auto& [label, window] : windows_) {
      g_signal_handlers_disconnect_by_data(window.window, window.binding);
    }
    deliver(RunEvent{.kind = RunEventKind::Exit, .exit_code = exit_code_});
    for (auto const& plugin : plugins_) {
      plugin->on_exit(*this);
    }
    // Work and replies that threads still post go nowhere now; the host itself lives on until the process
    // ends, since detached threads may still hold it.
    queue_->close();
    if (restart_requested_) {
      restart_process();
    }
    return exit_code_;
  }

  // ---- AppHandle ------------------------------------------------------------------------------------------

  StateRegistry& state() override { return *state_; }

  void emit(std::string_view event, Json const& payload) override {
    queue_->post_event(std::string(event), to_json_text(payload));
  }

  void run_on_main_thread(std::function<void()> work) override { queue_->post_task(std::move(work)); }

  bool has_window(std::string_view label) const override {
    std::lock_guard lock(labels_mutex_);
    return labels_.contains(std::string(label));
  }

  Status create_window(WindowOptions const& options) override {
    return on_main<Status>([&] { return create_window_now(options); }, fail("the application has ended"));
  }

  bool focus_window(std::string_view label) override {
    return on_main<bool>([&] {
      auto it = windows_.find(std::string(label));
      if (it == windows_.end()) {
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
    }, false);
  }

  void close_window(std::string_view label) override {
    on_main<int>([&] {
      auto it = windows_.find(std::string(label));
      if (it != windows_.end()) {
        gtk_widget_destroy(it->second.window);
      }
      return 0;
    }, 0);
  }

  void set_dark_theme(bool dark) override {
    on_main<int>([&] {
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
      return 0;
    }, 0);
  }

  Status window_step(std::string_view label, WindowStep step) override {
    return on_main<Status>([&]() -> Status {
      auto it = windows_.find(std::string(label));
      if (it == windows_.end()) {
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
    }, fail("the application has ended"));
  }

  Result<std::shared_ptr<RemoteWebWindow>> create_remote_window(WindowOptions const& options,
                                                                RemoteWindowHandlers handlers) override {
    if (!remote_windows_) {
      return fail("the toolkit has not started");
    }
    return remote_windows_->create(options, std::move(handlers));
  }

  std::shared_ptr<RemoteWebWindow> find_remote_window(std::string_view label) override {
    return remote_windows_ ? remote_windows_->find(label) : nullptr;
  }

  std::optional<bool> is_compositing() const override {
    return const_cast<GtkApplicationHost*>(this)->on_main<std::optional<bool>>([]() -> std::optional<bool> {
      GdkScreen* screen = gdk_screen_get_default();
      if (screen == nullptr) {
        return std::nullopt;
      }
      // Transparency needs both: a compositing manager and a visual with an alpha channel.
      return gdk_screen_is_composited(screen) && gdk_screen_get_rgba_visual(screen) != nullptr;
    }, std::nullopt);
  }

  std::optional<std::string> web_runtime_version() const override {
    return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
           std::to_string(webkit_get_micro_version());
  }

  std::filesystem::path app_data_dir() const override { return app_data_dir_for(context_.config.identifier); }
  std::filesystem::path app_log_dir() const override { return app_log_dir_for(context_.config.identifier); }
  std::filesystem::path resource_dir() const override { return resource_dir_of_executable(); }

  void exit(int code) override {
    run_on_main_thread([this, code] { quit(code); });
  }

  void restart() override {
    run_on_main_thread([this] {
      restart_requested_ = true;
      quit(0);
    });
  }

 private:
  // Long texts of a window's coming calls, by upload id, piece by piece (main thread only).
  struct Uploads {
    std::map<double, std::vector<CallText>> pieces;
    std::size_t held_bytes = 0;
  };

  struct WindowEntry {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool remote = false;
    ViewBinding* binding = nullptr;
    Uploads uploads;
  };

  // Runs `work` on the main thread and waits for it; at once when already there. `if_ended` when the loop
  // ended before the work ran.
  template <typename T>
  T on_main(std::function<T()> work, T if_ended) {
    auto result = invoke_on_main<T>(*queue_, on_main_thread(), std::move(work));
    return result ? std::move(*result) : std::move(if_ended);
  }

  static gboolean on_drain(gpointer data) {
    assert_on_main_thread();
    auto* host = static_cast<GtkApplicationHost*>(data);
    bool more = host->queue_->drain([host](std::vector<MainLoopQueue::Event> const& batch) { host->deliver_events(batch); });
    return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  // Events go to the app windows whose page is, right now, a page of the app scheme: a window that shows
  // anything else gets none.
  void deliver_events(std::vector<MainLoopQueue::Event> const& batch) {
    assert_on_main_thread();
    std::string script = event_delivery_script(batch);
    for (auto& [label, window] : windows_) {
      if (window.remote) {
        continue;
      }
      char const* uri = webkit_web_view_get_uri(window.view);
      if (uri == nullptr || !is_app_page(uri)) {
        continue;
      }
      webkit_web_view_evaluate_javascript(window.view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  }

  void deliver(RunEvent const& event) {
    if (callback_) {
      callback_(*this, event);
    }
  }

  void quit(int code) {
    exit_code_ = code;
    quit_requested_ = true;
    if (loop_running_ && gtk_main_level() > 0) {
      gtk_main_quit();
    }
  }

  static gboolean on_stop_signal(gpointer data) {
    static_cast<GtkApplicationHost*>(data)->quit(0);
    return G_SOURCE_CONTINUE;
  }

  [[noreturn]] void restart_process() {
    std::fflush(nullptr);
    std::filesystem::path executable = current_executable();
    std::vector<char*> argv;
    for (std::string& argument : arguments_) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    execv(executable.c_str(), argv.data());
    std::fprintf(stderr, "[orvendale] restart failed: %s\n", g_strerror(errno));
    std::fflush(stderr);
    std::_Exit(1);
  }

  void apply_default_icon() {
    WindowIcon const& icon = context_.default_window_icon;
    if (icon.width <= 0 || icon.rgba.size() != static_cast<std::size_t>(icon.width * icon.height * 4)) {
      return;
    }
    GObjectPtr<GBytes, g_bytes_unref> bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
    GObjectPtr<GdkPixbuf> pixbuf(
        gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
    gtk_window_set_default_icon(pixbuf.get());
  }

  // ---- windows --------------------------------------------------------------------------------------------

  static std::string page_address(std::string const& url) {
    if (url.find("://") != std::string::npos) {
      return url;
    }
    std::string path = url;
    while (!path.empty() && path.front() == '/') {
      path.erase(path.begin());
    }
    return std::string(kAppOrigin) + "/" + path;
  }

  Status create_window_now(WindowOptions const& options) {
    assert_on_main_thread();
    if (windows_.contains(options.label)) {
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
    apply_window_options(GTK_WINDOW(window), context_.config.identifier, options);

    auto* binding = static_cast<ViewBinding*>(make_callback_data<ViewBinding>(ViewBinding{this, options.label}));
    GObjectPtr<WebKitUserContentManager> manager(webkit_user_content_manager_new());
    if (!options.remote_content) {
      char const* allow[] = {"app://*/*", nullptr};
      std::string_view source = bridge_user_script();
      GObjectPtr<WebKitUserScript, webkit_user_script_unref> script(
          webkit_user_script_new(std::string(source).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
      webkit_user_content_manager_add_script(manager.get(), script.get());
      std::string signal = "script-message-with-reply-received::" + std::string(kBridgeHandlerName);
      g_signal_connect(manager.get(), signal.c_str(), G_CALLBACK(&GtkApplicationHost::on_script_message), binding);
      webkit_user_content_manager_register_script_message_handler_with_reply(
          manager.get(), std::string(kBridgeHandlerName).c_str(), nullptr);
    }
    // The view takes its own reference of the manager.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                              "user-content-manager", manager.get(), nullptr));
    if (options.transparent) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkApplicationHost::on_load_changed), binding);
    if (!options.remote_content) {
      // The interface may record from the microphone (granted below to its own pages only).
      WebKitSettings* settings = webkit_web_view_get_settings(view);
      webkit_settings_set_enable_media_stream(settings, TRUE);
      if (mock_capture_devices().load()) {
        webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
      }
      g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkApplicationHost::on_decide_policy), binding);
      g_signal_connect(view, "permission-request", G_CALLBACK(&GtkApplicationHost::on_permission_request), nullptr);
    }
    g_signal_connect_data(window, "destroy", G_CALLBACK(&GtkApplicationHost::on_window_destroyed), binding,
                          &destroy_closure_data<ViewBinding>, GConnectFlags(0));

    windows_[options.label] = WindowEntry{.window = window, .view = view, .remote = options.remote_content,
                                          .binding = binding};
    {
      std::lock_guard lock(labels_mutex_);
      labels_.insert(options.label);
    }
    webkit_web_view_load_uri(view, page_address(options.url).c_str());
    if (options.visible) {
      gtk_widget_show_all(window);
      gtk_window_present(GTK_WINDOW(window));
    }
    return ok();
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* binding = static_cast<ViewBinding*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      // A new page: pieces of the old one's unfinished calls are dropped.
      if (auto window = binding->host->windows_.find(binding->label); window != binding->host->windows_.end()) {
        window->second.uploads = Uploads{};
      }
    }
    if (event == WEBKIT_LOAD_STARTED && binding->host->page_load_callback_) {
      binding->host->page_load_callback_(*binding->host, binding->label);
    }
  }

  // App windows show app pages only. A top-level navigation elsewhere, and every new window a page asks for,
  // is refused; an http or https link the user followed goes to the system opener instead.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      return FALSE;
    }
    auto* binding = static_cast<ViewBinding*>(data);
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
    if (verdict == NavigationVerdict::OpenExternally && binding->host->external_link_) {
      binding->host->external_link_(target);
    }
    return TRUE;
  }

  // The microphone and the device list for the app's own pages; everything else is denied without asking.
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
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

  static void on_window_destroyed(GtkWidget*, gpointer data) {
    assert_on_main_thread();
    auto* binding = static_cast<ViewBinding*>(data);
    GtkApplicationHost* host = binding->host;
    host->windows_.erase(binding->label);
    {
      std::lock_guard lock(host->labels_mutex_);
      host->labels_.erase(binding->label);
    }
    // The framework's own rule: the application ends when its last window has closed.
    if (host->windows_.empty() && host->loop_running_) {
      host->deliver(RunEvent{.kind = RunEventKind::ExitRequested});
      host->quit(0);
    }
  }

  // ---- the bridge -----------------------------------------------------------------------------------------

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* binding = static_cast<ViewBinding*>(data);
    binding->host->receive_call(binding->label, value, reply);
    return TRUE;
  }

  // The message of one call: {cmd, json, buffers}: the arguments as JSON text and the byte arrays it stands in
  // for, as base64 texts (typed arrays do not cross from the page as such), or {cmd, bytes}: one byte array as
  // the whole arguments. Only sizes are checked and texts copied here, sizes before anything is copied; the
  // arguments are read on the IPC thread or the command's worker, never on the main thread.
  void receive_call(std::string const& label, JSCValue* value, WebKitScriptMessageReply* reply) {
    assert_on_main_thread();
    CommandRequest request;
    request.window_label = label;
    auto window = windows_.find(label);
    if (window != windows_.end()) {
      char const* uri = webkit_web_view_get_uri(window->second.view);
      request.origin = origin_of(uri != nullptr ? uri : "");
    }
    if (!jsc_value_is_object(value)) {
      webkit_script_message_reply_return_error_message(reply, "invalid bridge message");
      return;
    }
    if (window == windows_.end()) {
      webkit_script_message_reply_return_error_message(reply, "invalid bridge message");
      return;
    }
    Uploads& uploads = window->second.uploads;
    GObjectPtr<JSCValue> piece(jsc_value_object_get_property(value, "piece"));
    if (jsc_value_is_number(piece.get())) {
      receive_piece(uploads, jsc_value_to_double(piece.get()), value, reply);
      return;
    }
    GObjectPtr<JSCValue> name(jsc_value_object_get_property(value, "cmd"));
    GCharPtr name_text(jsc_value_is_string(name.get()) ? jsc_value_to_string(name.get()) : nullptr);
    request.name = name_text ? name_text.get() : "";

    auto answer = std::make_shared<PendingReply>(queue_, reply, jsc_value_get_context(value));
    CommandReply respond = [answer](Result<Json> result) { answer->answer(std::move(result)); };

    // A text of the call: a string, or {upload: id} for one that came ahead in pieces.
    auto take_text = [&](JSCValue* text) -> std::optional<CallText> {
      if (jsc_value_is_string(text)) {
        // Longer texts come in pieces; one this long in one message would hold the main loop.
        GObjectPtr<JSCValue> length(jsc_value_object_get_property(text, "length"));
        if (jsc_value_to_double(length.get()) > static_cast<double>(kMaxCallTextInOneMessage)) {
          return std::nullopt;
        }
        return held_text(text);
      }
      if (!jsc_value_is_object(text)) {
        return std::nullopt;
      }
      GObjectPtr<JSCValue> id(jsc_value_object_get_property(text, "upload"));
      auto it = jsc_value_is_number(id.get()) ? uploads.pieces.find(jsc_value_to_double(id.get())) : uploads.pieces.end();
      if (it == uploads.pieces.end()) {
        return std::nullopt;
      }
      CallText joined(std::move(it->second));
      uploads.pieces.erase(it);
      uploads.held_bytes -= std::min(uploads.held_bytes, joined.size());
      return joined;
    };

    UnreadArguments arguments;
    GObjectPtr<JSCValue> bytes(jsc_value_object_get_property(value, "bytes"));
    GObjectPtr<JSCValue> buffers(jsc_value_object_get_property(value, "buffers"));
    GObjectPtr<JSCValue> json(jsc_value_object_get_property(value, "json"));
    if (!jsc_value_is_undefined(bytes.get())) {
      arguments.raw_bytes = true;
      auto text = take_text(bytes.get());
      if (!text) {
        return respond(fail(unreadable_arguments_text(request.name, "invalid byte array")));
      }
      arguments.buffers.push_back(std::move(*text));
    } else {
      if (jsc_value_is_array(buffers.get())) {
        GObjectPtr<JSCValue> count_value(jsc_value_object_get_property(buffers.get(), "length"));
        double const count = jsc_value_to_double(count_value.get());
        if (!(count >= 0 && count <= static_cast<double>(kMaxCallBuffers))) {
          return respond(fail(unreadable_arguments_text(request.name, "too many byte arrays")));
        }
        for (guint index = 0; index < static_cast<guint>(count); ++index) {
          GObjectPtr<JSCValue> element(jsc_value_object_get_property_at_index(buffers.get(), index));
          auto text = take_text(element.get());
          if (!text) {
            return respond(fail(unreadable_arguments_text(request.name, "invalid byte array")));
          }
          arguments.buffers.push_back(std::move(*text));
        }
      }
      if (!jsc_value_is_undefined(json.get())) {
        auto text = take_text(json.get());
        if (!text) {
          return respond(fail(unreadable_arguments_text(request.name, "invalid arguments text")));
        }
        arguments.json = std::move(*text);
      } else {
        arguments.json = "{}";
      }
    }
    std::size_t binary_text = 0;
    for (CallText const& text : arguments.buffers) {
      binary_text += text.size();
    }
    if (binary_text > kMaxCallBinaryBytes / 3 * 4 + 4 * arguments.buffers.size()) {
      return respond(fail(unreadable_arguments_text(request.name, "the call carries too many bytes")));
    }
    if (arguments.json.size() > kMaxCallArgumentsTextBytes) {
      return respond(fail(unreadable_arguments_text(request.name, "the arguments are too large")));
    }
    ipc_->post([router = router_.get(), request = std::move(request), arguments = std::move(arguments),
                respond = std::move(respond)]() mutable {
      router->route_unread(std::move(request), std::move(arguments), std::move(respond));
    });
  }

  // One piece of a long text that a coming call will name. Limits are checked before the piece is copied: a
  // window holds no more than one call's worth of text in pieces, in a bounded number of uploads.
  static void receive_piece(Uploads& uploads, double id, JSCValue* value, WebKitScriptMessageReply* reply) {
    constexpr std::size_t kMaxUploads = 16;
    constexpr std::size_t kMaxHeldBytes = kMaxCallArgumentsTextBytes + kMaxCallBinaryBytes / 3 * 4;
    GObjectPtr<JSCValue> data(jsc_value_object_get_property(value, "data"));
    if (!jsc_value_is_string(data.get())) {
      webkit_script_message_reply_return_error_message(reply, "invalid bridge message");
      return;
    }
    GObjectPtr<JSCValue> length(jsc_value_object_get_property(data.get(), "length"));
    // UTF-16 units: at most three bytes each in UTF-8.
    double const at_most = jsc_value_to_double(length.get()) * 3;
    bool const known = uploads.pieces.contains(id);
    if ((!known && uploads.pieces.size() >= kMaxUploads) ||
        static_cast<double>(uploads.held_bytes) + at_most > static_cast<double>(kMaxHeldBytes)) {
      drop_upload(uploads, id);
      webkit_script_message_reply_return_error_message(reply, "the call is too large");
      return;
    }
    CallText text = held_text(data.get());
    uploads.held_bytes += text.size();
    uploads.pieces[id].push_back(std::move(text));
    GObjectPtr<JSCValue> done(jsc_value_new_null(jsc_value_get_context(value)));
    webkit_script_message_reply_return_value(reply, done.get());
  }

  static void drop_upload(Uploads& uploads, double id) {
    auto it = uploads.pieces.find(id);
    if (it == uploads.pieces.end()) {
      return;
    }
    for (CallText const& piece : it->second) {
      uploads.held_bytes -= std::min(uploads.held_bytes, piece.size());
    }
    uploads.pieces.erase(it);
  }

  // The UTF-8 form of a JS string, held in the buffer that JavaScriptCore made for it: no further copy.
  static CallText held_text(JSCValue* string) {
    GBytes* bytes = jsc_value_to_string_as_bytes(string);
    if (bytes == nullptr) {
      return CallText();
    }
    gsize size = 0;
    auto const* data = static_cast<char const*>(g_bytes_get_data(bytes, &size));
    std::shared_ptr<void const> keep(bytes, [](void const* held) { g_bytes_unref(static_cast<GBytes*>(const_cast<void*>(held))); });
    return CallText(std::move(keep), std::string_view(data != nullptr ? data : "", size));
  }

  // Answers one script message exactly once, on the main thread. Dropped unanswered, it rejects the call.
  class PendingReply {
   public:
    PendingReply(std::shared_ptr<MainLoopQueue> queue, WebKitScriptMessageReply* reply, JSCContext* context)
        : queue_(std::move(queue)), reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    PendingReply(PendingReply const&) = delete;
    PendingReply& operator=(PendingReply const&) = delete;
    ~PendingReply() {
      if (!answered_.exchange(true)) {
        send(fail("the command ended without an answer"));
      }
    }

    void answer(Result<Json> result) {
      if (answered_.exchange(true)) {
        return;
      }
      send(std::move(result));
    }

   private:
    // Only the queue is touched off the main thread; once the loop has ended the answer is dropped.
    void send(Result<Json> result) {
      std::string text = result ? to_json_text(*result) : std::string();
      std::string error = result ? std::string() : result.error();
      bool succeeded = result.has_value();
      queue_->post_task([reply = reply_, context = context_, text = std::move(text), error = std::move(error), succeeded] {
        GObjectPtr<JSCContext> owned_context(context);
        if (succeeded) {
          GObjectPtr<JSCValue> value(jsc_value_new_from_json(context, text.c_str()));
          webkit_script_message_reply_return_value(reply, value.get());
        } else {
          webkit_script_message_reply_return_error_message(reply, error.c_str());
        }
        webkit_script_message_reply_unref(reply);
      });
    }

    std::shared_ptr<MainLoopQueue> queue_;
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::atomic<bool> answered_ = false;
  };

  std::shared_ptr<StateRegistry> state_;
  std::vector<std::string> arguments_;
  std::thread::id main_thread_;
  std::shared_ptr<MainLoopQueue> queue_;
  AppContext context_;
  GObjectPtr<WebKitWebContext> web_context_;
  std::unique_ptr<GtkRemoteWindows> remote_windows_;
  std::set<std::string> local_origins_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::unique_ptr<CommandRouter> router_;
  IpcThread* ipc_ = nullptr;
  SetupHook setup_hook_;
  PageLoadCallback page_load_callback_;
  RunEventCallback callback_;
  ExternalLinkCallback external_link_;

  std::map<std::string, WindowEntry> windows_;  // main thread only
  mutable std::mutex labels_mutex_;
  std::set<std::string> labels_;


  bool loop_running_ = false;
  bool quit_requested_ = false;
  bool restart_requested_ = false;
  int exit_code_ = 0;
};

// What the run routine owns: the host itself stays alive until the process ends.
class HostApplication final : public Application {
 public:
  explicit HostApplication(GtkApplicationHost& host) : host_(host) {}
  AppHandle& handle() override { return host_; }
  int run(RunEventCallback callback) override { return host_.run(std::move(callback)); }

 private:
  GtkApplicationHost& host_;
};

class GtkAppBuilder final : public AppBuilder {
 public:
  GtkAppBuilder(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
      arguments_.emplace_back(argv[i]);
    }
  }

  void register_uri_scheme(std::string scheme, SchemeHandler handler) override {
    schemes_.emplace_back(std::move(scheme), std::move(handler));
  }
  void plugin(std::unique_ptr<Plugin> plugin) override { plugins_.push_back(std::move(plugin)); }
  std::unique_ptr<Plugin> make_platform_plugin(PlatformPlugin kind) override { return make_gtk_platform_plugin(kind); }
  StateRegistry& state() override { return *state_; }
  void setup(SetupHook hook) override { setup_hook_ = std::move(hook); }
  void command_handler(std::shared_ptr<CommandHandler> handler) override { handler_ = std::move(handler); }
  void on_page_load_started(PageLoadCallback callback) override { page_load_callback_ = std::move(callback); }
  void on_external_link(ExternalLinkCallback callback) override { external_link_ = std::move(callback); }

  Result<BuildOutcome> build(AppContext context) override {
    // Never destroyed: detached threads (workers, the IPC thread, readers of child processes) may still emit,
    // post or answer a call while the process ends.
    auto* host = new GtkApplicationHost(state_, arguments_);
    host->set_context(std::move(context));

    // Plugins first, in registration order: a second instance hands over and ends before the toolkit
    // starts, so it needs no display.
    std::error_code error;
    std::filesystem::path working_directory = std::filesystem::current_path(error);
    std::vector<std::unique_ptr<Plugin>> plugins;
    plugins.push_back(app_core_plugin(host->context().package, host->context().config.identifier));
    for (auto& plugin : plugins_) {
      plugins.push_back(std::move(plugin));
    }
    for (auto& plugin : plugins) {
      PluginInit init{.app = *host, .context = host->context(), .arguments = arguments_,
                      .working_directory = working_directory};
      auto outcome = plugin->initialize(init);
      if (!outcome) {
        return fail("plugin " + std::string(plugin->name()) + " failed to initialize: " + outcome.error());
      }
      if (*outcome) {
        return BuildOutcome(EndProcess{.exit_code = **outcome});
      }
    }
    if (Status started = host->start_toolkit(std::move(schemes_)); !started) {
      return fail(started.error());
    }
    host->set_router(std::move(plugins), handler_);
    host->set_setup_hook(std::move(setup_hook_));
    host->set_page_load_callback(std::move(page_load_callback_));
    host->set_external_link_callback(std::move(external_link_));
    return BuildOutcome(std::unique_ptr<Application>(std::make_unique<HostApplication>(*host)));
  }

 private:
  std::vector<std::string> arguments_;
  std::vector<std::pair<std::string, SchemeHandler>> schemes_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::shared_ptr<StateRegistry> state_ = std::make_shared<StateRegistry>();
  SetupHook setup_hook_;
  PageLoadCallback page_load_callback_;
  ExternalLinkCallback external_link_;
  std::shared_ptr<CommandHandler> handler_;
};

}  // namespace

void use_mock_capture_devices_for_testing() { mock_capture_devices() = true; }

std::unique_ptr<AppBuilder> make_gtk_app_builder(int argc, char** argv) {
  return std::make_unique<GtkAppBuilder>(argc, argv);
}

Result<Json> evaluate_in_window_for_testing(AppHandle& app, std::string_view label, std::string_view body,
                                           std::chrono::milliseconds timeout) {
  auto* host = dynamic_cast<GtkApplicationHost*>(&app);
  if (host == nullptr) {
    return fail("not the GTK host");
  }
  if (host->on_main_thread()) {
    return fail("cannot wait for a script on the main thread");
  }
  // Shared with the callback, which may come after a timed-out caller has gone.
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto future = promise->get_future();
  host->run_on_main_thread([host, promise, label = std::string(label), body = std::string(body)] {
    host->evaluate_in_window(label, body, [promise](Result<Json> result) { promise->set_value(std::move(result)); });
  });
  if (future.wait_for(timeout) != std::future_status::ready) {
    return fail("the script did not finish in time");
  }
  return future.get();
}

}  // namespace orv
