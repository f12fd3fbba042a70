// The GTK 3 + WebKitGTK 4.1 backend of the host: the application and its loop, and its windows with their web
// views. The JS bridge is in gtk_bridge.gtk.cpp, the schemes in gtk_schemes.gtk.cpp.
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
#include "host/command_router.h"
#include "host/gobject_ptr.gtk.h"
#include "host/gtk_bridge.gtk.h"
#include "host/gtk_windows.gtk.h"
#include "host/gtk_host.h"
#include "host/gtk_schemes.gtk.h"
#include "host/main_loop_queue.h"
#include "host/page_policy.h"
#include "host/platform_plugins.gtk.h"
#include "host/remote_web_window.gtk.h"
#include "host/render_probe.gtk.h"
#include "support/panic.h"
#include "support/thread_affinity.h"

namespace orv {
namespace {

constexpr std::string_view kAppScheme = "app";

// The run routine drives this object as Application; plugins and worker threads reach it as
// AppHandle. The toolkit and the run flags belong to the main thread, so calls from elsewhere
// cross over through queue_, either posted (emit, run_on_main_thread, exit, restart) or waited for
// (on_main). The builder fixes the order of calls: set_context, plugin initialization,
// start_toolkit, set_router, the hooks, then run.
class GtkApplicationHost final : public Application, public AppHandle {
 public:
  // Must be made on the thread that later calls run: its id is kept here and decides whether
  // on_main may call straight through. The queue's wake callback holds a bare `this`, which works
  // because the host is never destroyed.
  GtkApplicationHost(std::shared_ptr<StateRegistry> state, std::vector<std::string> arguments)
      : state_(std::move(state)),
        arguments_(std::move(arguments)),
        main_thread_(std::this_thread::get_id()),
        queue_(std::make_shared<MainLoopQueue>([this](MainLoopQueue::WakeKind kind) {
          // GLib's sources may be added from any thread; the frame clock is armed on the main thread.
          g_idle_add_full(G_PRIORITY_DEFAULT,
                          kind == MainLoopQueue::WakeKind::Now ? &GtkApplicationHost::on_drain
                                                               : &GtkApplicationHost::on_arm_frame,
                          this, nullptr);
        })) {
    mark_main_thread();
  }

  // ---- building -------------------------------------------------------------------------------------------

  void set_context(AppContext context) { context_ = std::move(context); }
  AppContext const& context() const { return context_; }

  // Until this has run, windows_ and remote_windows_ are null. Plugins can meet that state,
  // because they initialize earlier; hence the null checks in the AppHandle methods.
  Status start_toolkit(std::vector<std::pair<std::string, SchemeHandler>> schemes) {
    g_set_prgname(context_.config.identifier.c_str());
    g_set_application_name(context_.config.product_name.c_str());
    // Before the toolkit starts, or it derives a capitalised class from the program name.
    gdk_set_program_class(context_.config.identifier.c_str());
    {
      SoftwareToolkitStart const software_start;
      if (!gtk_init_check(nullptr, nullptr)) {
        return fail("failed to initialize GTK: cannot open the display");
      }
    }
    apply_default_icon();
    remote_windows_ = std::make_unique<GtkRemoteWindows>(*this, queue_, context_.config.identifier);

    web_context_.reset(webkit_web_context_new());
    attach_web_process_module(web_context_.get());
    windows_ = std::make_unique<GtkWindows>(context_.config.identifier, web_context_.get(), context_.assets,
                                            window_hooks());
    // Registers the handler and its origin in one step, so that a scheme the web view can load is
    // also one the router counts as local.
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

  // Needs start_toolkit first: it uses windows_, and the router takes a copy of local_origins_, so
  // a scheme registered later would not count as local. The host owns the plugins while the router
  // holds plain pointers to them, so none may be removed afterwards.
  void set_router(std::vector<std::unique_ptr<Plugin>> plugins, std::shared_ptr<CommandHandler> handler) {
    plugins_ = std::move(plugins);
    std::vector<Plugin*> routed;
    for (auto const& plugin : plugins_) {
      routed.push_back(plugin.get());
    }
    router_ = std::make_unique<CommandRouter>(std::move(routed), std::move(handler), local_origins_,
                                              context_.command_access);
    ipc_ = &IpcThread::start();
    windows_->set_bridge_route(BridgeRoute{.queue = queue_, .router = router_.get(), .ipc = ipc_});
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
    WebKitWebView* view = windows_ ? windows_->view(label) : nullptr;
    if (view == nullptr) {
      done(fail("window not found: " + label));
      return;
    }
    // The callback takes this heap copy back into a unique_ptr as its first step, so each way out
    // of it, errors included, frees the copy.
    gpointer pending = make_callback_data<EvaluationDone>(std::move(done));
    // WebKit runs `body` as the body of an async function, so it needs its own `return`: "return 1
    // + 1" reaches `done` as the JSON number 2.
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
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
          // Undefined has no JSON form, so a script that returns nothing counts as a success with
          // JSON null.
          if (jsc_value_is_undefined(value) || jsc_value_is_null(value)) {
            (*finish)(Json(nullptr));
            return;
          }
          GCharPtr json(jsc_value_to_json(value, 0));
          // Exceptions are switched off because none may pass through the C frames of GLib that
          // called this; bad text comes back as a discarded value instead.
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

  // Delivers Ready, blocks in gtk_main until quit, then winds down in a fixed order: windows, Exit
  // event, plugins, queue. A failed setup hook returns 1 before Ready is delivered.
  int run(RunEventCallback callback) override {
    assert_on_main_thread();
    callback_ = std::move(callback);
    // GLib turns these signals into main loop callbacks, so quit runs as ordinary code and not
    // inside a signal handler. One that arrives during setup waits for the loop.
    g_unix_signal_add(SIGTERM, &GtkApplicationHost::on_stop_signal, this);
    g_unix_signal_add(SIGINT, &GtkApplicationHost::on_stop_signal, this);

    if (setup_hook_) {
      if (Status status = setup_hook_(*this, context_.config); !status) {
        std::fprintf(stderr, "[orvendale] setup failed: %s\n", status.error().c_str());
        return 1;
      }
    }
    deliver(RunEvent{.kind = RunEventKind::Ready});
    // A quit made before the loop runs can only set the flag; entering gtk_main after it would
    // wait for a quit that has already passed.
    if (!quit_requested_) {
      loop_running_ = true;
      gtk_main();
      loop_running_ = false;
    }
    // The windows go first, so that no page sees events or answers after the Exit event.
    if (windows_) {
      windows_->disconnect_all();
    }
    deliver(RunEvent{.kind = RunEventKind::Exit, .exit_code = exit_code_});
    for (auto const& plugin : plugins_) {
      plugin->on_exit(*this);
    }
    // Work and replies that threads still post go nowhere now; the host itself lives on until the process
    // ends, since detached threads may still hold it.
    queue_->close();
    // Comes last because a successful exec replaces the process at once: the Exit event and the
    // plugins' on_exit must be done by then.
    if (restart_requested_) {
      restart_process();
    }
    return exit_code_;
  }

  // ---- AppHandle ------------------------------------------------------------------------------------------

  StateRegistry& state() override { return *state_; }

  // The payload becomes text on the calling thread, so the queue keeps no reference to the
  // caller's Json.
  void emit(std::string_view event, Json const& payload) override {
    queue_->post_event(std::string(event), bridge_json_text(payload));
  }

  // Goes through the queue even when called on the main thread, unlike on_main, which then runs
  // the work at once.
  void run_on_main_thread(std::function<void()> work) override { queue_->post_task(std::move(work)); }

  bool has_window(std::string_view label) const override { return windows_ && windows_->has(label); }

  Status create_window(WindowOptions const& options) override {
    if (!windows_) {
      return fail("the toolkit has not started");
    }
    // The work may capture `options` by reference, since on_main returns only once the work has
    // run or can no longer run.
    return on_main<Status>([&] { return windows_->create(options); }, fail("the application has ended"));
  }

  bool focus_window(std::string_view label) override {
    return windows_ && on_main<bool>([&] { return windows_->focus(label); }, false);
  }

  void close_window(std::string_view label) override {
    if (windows_) {
      // on_main has to hand back a value, so work without a result returns a dummy int.
      on_main<int>([&] {
        windows_->close(label);
        return 0;
      }, 0);
    }
  }

  void set_dark_theme(bool dark) override {
    on_main<int>([&] {
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
      return 0;
    }, 0);
  }

  Status window_step(std::string_view label, WindowStep step) override {
    if (!windows_) {
      return fail("window not found: " + std::string(label));
    }
    return on_main<Status>([&] { return windows_->step(label, step); }, fail("the application has ended"));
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

  // Empty means unknown: no default screen, or a loop that has ended. The const_cast is needed
  // because on_main is not const; the query itself changes no member.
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

  // The paths need no more than the context, which is set before the plugins initialize, so a
  // plugin can ask for them before the toolkit starts.
  std::filesystem::path app_data_dir() const override { return app_data_dir_for(context_.config.identifier); }
  std::filesystem::path app_log_dir() const override { return app_log_dir_for(context_.config.identifier); }
  std::filesystem::path resource_dir() const override { return resource_dir_of_executable(); }

  // Returns before the application ends. Posting keeps exit_code_ and the run flags on the main
  // thread; when called during the Ready event, the quit waits in the queue until gtk_main runs
  // it.
  void exit(int code) override {
    run_on_main_thread([this, code] { quit(code); });
  }

  void restart() override {
    run_on_main_thread([this] {
      // Set in the same task as the quit, so run sees it once gtk_main returns. No later quit
      // clears it: an exit(3) that still runs after this replaces the code, but the process
      // restarts all the same.
      restart_requested_ = true;
      quit(0);
    });
  }

 private:
  // What the windows tell the application, on the main thread.
  GtkWindowHooks window_hooks() {
    return GtkWindowHooks{
        .page_load_started = [this](std::string const& label) {
          if (page_load_callback_) {
            page_load_callback_(*this, label);
          }
        },
        .external_link = [this](char const* uri) {
          if (external_link_) {
            external_link_(uri);
          }
        },
        // The framework's own rule: the application ends when its last window has closed.
        .last_window_closed = [this] {
          // Windows that close outside the loop, as in the wind-down of run, do not end anything
          // here. ExitRequested only announces: the quit follows whatever the callback does.
          if (loop_running_) {
            deliver(RunEvent{.kind = RunEventKind::ExitRequested});
            quit(0);
          }
        },
    };
  }

  // Runs `work` on the main thread and waits for it; at once when already there. `if_ended` when the loop
  // ended before the work ran.
  template <typename T>
  T on_main(std::function<T()> work, T if_ended) {
    // Off the main thread this blocks until the loop gets to the work, so a caller must not hold a
    // lock that code on the main thread may wait for.
    auto result = invoke_on_main<T>(*queue_, on_main_thread(), std::move(work));
    return result ? std::move(*result) : std::move(if_ended);
  }

  // Serves WakeKind::Now. While drain reports more, the same idle source stays installed and runs
  // again, which lets other sources of its priority have a turn in between.
  static gboolean on_drain(gpointer data) {
    assert_on_main_thread();
    auto* host = static_cast<GtkApplicationHost*>(data);
    bool more = host->queue_->drain([host](std::vector<MainLoopQueue::Event> const& batch) { host->deliver_events(batch); });
    return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  // Events alone are delivered at the next frame of a shown app window, so that a burst costs a few scripts
  // per frame. A window that is not painted (hidden, or a compositor that throttles it) has no ticks: the
  // backstop timer delivers then, at a slower pace.
  static constexpr guint kFrameBackstopMs = 50;

  static gboolean on_arm_frame(gpointer data) {
    static_cast<GtkApplicationHost*>(data)->arm_frame_drain();
    return G_SOURCE_REMOVE;
  }

  // Sets up two triggers for one drain, the widget's tick and the timer; whichever fires first
  // does the work. Each is added only when absent, so a hundred wakes within one frame still leave
  // one tick callback and one timer.
  void arm_frame_drain() {
    assert_on_main_thread();
    frame_armed_ = true;
    if (!frame_tick_installed_ && windows_) {
      // With no widget to tick, the timer alone delivers: one pass every 50 ms, so about 20 a
      // second at most.
      if (GtkWidget* widget = windows_->frame_widget()) {
        frame_tick_installed_ = true;
        gtk_widget_add_tick_callback(widget, &GtkApplicationHost::on_frame_tick, this,
                                     &GtkApplicationHost::on_frame_tick_removed);
      }
    }
    if (frame_backstop_ == 0) {
      frame_backstop_ = g_timeout_add(kFrameBackstopMs, &GtkApplicationHost::on_frame_backstop, this);
    }
  }

  // One frame's turn; false once nothing waits for a frame.
  bool frame_drain() {
    // The other trigger has already drained what was armed, so this one returns false and its
    // source goes away.
    if (!frame_armed_) {
      return false;
    }
    // The cap keeps a single frame short. Leftovers keep frame_armed_ true and with it both
    // triggers alive: two and a half caps' worth of items takes three passes.
    frame_armed_ = queue_->drain([this](std::vector<MainLoopQueue::Event> const& batch) { deliver_events(batch); },
                                 MainLoopQueue::kMaxItemsPerFrame);
    return frame_armed_;
  }

  static gboolean on_frame_tick(GtkWidget*, GdkFrameClock*, gpointer data) {
    return static_cast<GtkApplicationHost*>(data)->frame_drain() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  // GTK calls this when the tick asks to be removed and also when its widget is destroyed, so
  // after a window has gone the next arming can install a tick on another one.
  static void on_frame_tick_removed(gpointer data) { static_cast<GtkApplicationHost*>(data)->frame_tick_installed_ = false; }

  static gboolean on_frame_backstop(gpointer data) {
    auto* host = static_cast<GtkApplicationHost*>(data);
    if (host->frame_drain()) {
      return G_SOURCE_CONTINUE;
    }
    // Returning G_SOURCE_REMOVE ends the timer but leaves the stored id; were it not zeroed,
    // arm_frame_drain would never start the timer again.
    host->frame_backstop_ = 0;
    return G_SOURCE_REMOVE;
  }

  // Events go to the app windows whose page is, right now, a page of the app scheme: a window that shows
  // anything else gets none.
  void deliver_events(std::vector<MainLoopQueue::Event> const& batch) {
    assert_on_main_thread();
    if (windows_) {
      // One script carries the whole batch: forty events cost a page one evaluation, not forty.
      windows_->evaluate_in_app_pages(event_delivery_script(batch));
    }
  }

  // callback_ is empty until run stores it, so an event before that is dropped.
  void deliver(RunEvent const& event) {
    if (callback_) {
      callback_(*this, event);
    }
  }

  // Main thread only. Without a running loop it just records the request, which run checks before
  // it enters gtk_main. When called twice, the later code wins.
  void quit(int code) {
    exit_code_ = code;
    quit_requested_ = true;
    if (loop_running_ && gtk_main_level() > 0) {
      gtk_main_quit();
    }
  }

  static gboolean on_stop_signal(gpointer data) {
    static_cast<GtkApplicationHost*>(data)->quit(0);
    // Keeps the handler installed. Removing it would bring back the signal's default action, and a
    // second SIGTERM during the wind-down would then kill the process before the plugins' on_exit.
    return G_SOURCE_CONTINUE;
  }

  [[noreturn]] void restart_process() {
    // exec throws away whatever stdio still holds in its buffers, so it is written out first.
    std::fflush(nullptr);
    std::filesystem::path executable = current_executable();
    std::vector<char*> argv;
    // The arguments go on as first given, argv[0] included, and point into arguments_, which
    // outlives the call. The file to run comes from current_executable, because execv does not
    // search PATH.
    for (std::string& argument : arguments_) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    execv(executable.c_str(), argv.data());
    std::fprintf(stderr, "[orvendale] restart failed: %s\n", g_strerror(errno));
    std::fflush(stderr);
    // Reached only when execv failed, since it does not return otherwise. _Exit skips static
    // destructors and exit handlers, which could take state away from threads that still run.
    std::_Exit(1);
  }

  void apply_default_icon() {
    WindowIcon const& icon = context_.default_window_icon;
    // A pixel buffer that does not match the size is ignored and no default icon is set: 32 by 32
    // needs 32 * 32 * 4 = 4096 bytes, four per pixel.
    if (icon.width <= 0 || icon.rgba.size() != static_cast<std::size_t>(icon.width * icon.height * 4)) {
      return;
    }
    // g_bytes_new copies the pixels and the pixbuf takes its own reference, so the icon does not
    // depend on context_ or on these two holders. Rows have no padding: 32 pixels make a stride of
    // 128 bytes.
    GObjectPtr<GBytes, g_bytes_unref> bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
    GObjectPtr<GdkPixbuf> pixbuf(
        gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
    gtk_window_set_default_icon(pixbuf.get());
  }

  std::shared_ptr<StateRegistry> state_;
  std::vector<std::string> arguments_;
  std::thread::id main_thread_;
  // Shared with the remote windows and the bridge route, and closed at the end of run.
  std::shared_ptr<MainLoopQueue> queue_;
  AppContext context_;
  GObjectPtr<WebKitWebContext> web_context_;
  std::unique_ptr<GtkRemoteWindows> remote_windows_;
  // Filled by start_toolkit, then copied into the router by set_router; later inserts do not reach
  // it.
  std::set<std::string> local_origins_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::unique_ptr<CommandRouter> router_;
  IpcThread* ipc_ = nullptr;
  SetupHook setup_hook_;
  PageLoadCallback page_load_callback_;
  RunEventCallback callback_;
  ExternalLinkCallback external_link_;

  std::unique_ptr<GtkWindows> windows_;
  bool frame_armed_ = false;           // main thread only, as the two below
  bool frame_tick_installed_ = false;
  guint frame_backstop_ = 0;


  // True only around gtk_main; quit and the last-window hook read it to tell a live loop from
  // setup and wind-down.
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
  // Only a reference: when the caller drops its Application, just this wrapper is freed.
  GtkApplicationHost& host_;
};

// Only collects until build, which moves the schemes, plugins and hooks out; a builder therefore
// makes one application.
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
  // The registry is shared with the host in build, so what is put in here beforehand is found
  // later through AppHandle::state.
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
    // With the error_code overload, a working directory that cannot be read gives an empty path
    // and no exception; the build goes on.
    std::filesystem::path working_directory = std::filesystem::current_path(error);
    std::vector<std::unique_ptr<Plugin>> plugins;
    // The core plugin goes in first, so it initializes ahead of the registered ones and also leads
    // the list that the router gets.
    plugins.push_back(app_core_plugin(host->context().package, host->context().config.identifier));
    for (auto& plugin : plugins_) {
      plugins.push_back(std::move(plugin));
    }
    for (auto& plugin : plugins) {
      PluginInit init{.app = *host, .context = host->context(), .arguments = arguments_,
                      .working_directory = working_directory};
      // There are three outcomes: an error stops the build, an exit code ends the process, and an
      // empty optional moves on to the next plugin. The optional is tested, not the number, so an
      // exit code of 0 ends the process too.
      auto outcome = plugin->initialize(init);
      if (!outcome) {
        return fail("plugin " + std::string(plugin->name()) + " failed to initialize: " + outcome.error());
      }
      if (*outcome) {
        return BuildOutcome(EndProcess{.exit_code = **outcome});
      }
    }
    // Comes before set_router, which needs the windows and the origins made here; a failure, such
    // as no display, leaves build at this point.
    ORV_TRY(host->start_toolkit(std::move(schemes_)));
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

std::unique_ptr<AppBuilder> make_gtk_app_builder(int argc, char** argv) {
  return std::make_unique<GtkAppBuilder>(argc, argv);
}

// Posts the script to the main thread and blocks the calling test thread for at most `timeout`.
Result<Json> evaluate_in_window_for_testing(AppHandle& app, std::string_view label, std::string_view body,
                                           std::chrono::milliseconds timeout) {
  auto* host = dynamic_cast<GtkApplicationHost*>(&app);
  if (host == nullptr) {
    return fail("not the GTK host");
  }
  // Waiting here would block the very loop that has to run the script, so the call could only time
  // out.
  if (host->on_main_thread()) {
    return fail("cannot wait for a script on the main thread");
  }
  // Shared with the callback, which may come after a timed-out caller has gone.
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto future = promise->get_future();
  host->run_on_main_thread([host, promise, label = std::string(label), body = std::string(body)] {
    host->evaluate_in_window(label, body, [promise](Result<Json> result) { promise->set_value(std::move(result)); });
  });
  // Running out of time ends only the wait; the script itself goes on. Since `promise` is still
  // held here, a task that the closed queue dropped also ends as this timeout and not as a broken
  // promise.
  if (future.wait_for(timeout) != std::future_status::ready) {
    return fail("the script did not finish in time");
  }
  return future.get();
}

}  // namespace orv
