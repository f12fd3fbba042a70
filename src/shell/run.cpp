#include "shell/run.h"

#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <system_error>
#include <thread>

#include "context/app_context.h"
#include "host/process_plugin.h"
#include "host/window_plugin.h"
#include "shell/main_window.h"
#include "shell/managed_states.h"
#include "shell/open_targets.h"
#include "shell/shell_commands.h"
#include "support/os_error.h"
#include "support/process.h"

namespace orv {
namespace {

constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;

class UnknownCommandHandler : public CommandHandler {
 public:
  void handle(CommandRequest request, CommandReply reply) override {
    reply(fail("Command " + request.name + " not found"));
  }
};

void report_fatal_on_stderr(std::string const& title, std::string const& message) {
  std::fprintf(stderr, "[orvendale] Orvendale 启动失败: %s\n\n%s\n", title.c_str(), message.c_str());
  std::fflush(stderr);
}

void start_watchdog(std::function<void()> body) {
  try {
    // Not start_detached_thread: a panic of the watchdog must end the process (exit code 101), so its
    // exception is left to the terminate handler.
    std::thread([body = std::move(body)] {
      pthread_setname_np(pthread_self(), "startup-watch");
      if (body) {
        body();
      }
    }).detach();
  } catch (std::system_error const& error) {
    panic(std::string("failed to spawn thread: ") + error.what());
  }
}

struct ContextJob {
  std::function<AppContext()> generate;
  std::optional<AppContext> context;
  bool panicked = false;
};

void* generate_context_thread(void* argument) {
  auto* job = static_cast<ContextJob*>(argument);
  pthread_setname_np(pthread_self(), "context-builder");
  try {
    job->context = job->generate();
  } catch (...) {
    report_panic(panic_info_from(std::current_exception()));
    job->panicked = true;
  }
  return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack: its constructor is large and straight-line.
// Empty when the construction panicked (already reported).
std::optional<AppContext> build_context_on_large_stack(std::function<AppContext()> generate) {
  ContextJob job;
  job.generate = std::move(generate);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextThreadStackBytes);
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, generate_context_thread, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    panic("unable to create thread with 8MiB stack: " + os_error_text(error));
  }
  pthread_join(thread, nullptr);
  if (job.panicked) {
    return std::nullopt;
  }
  return std::move(job.context);
}


int run_steps(RunOptions& options) {
  start_watchdog(std::move(options.watchdog));

  std::unique_ptr<AppBuilder> builder = options.make_builder();

  SchemeHandler video = options.video_scheme_handler;
  builder->register_uri_scheme(std::string(kVideoScheme), [video](AppHandle& app, SchemeRequest const& request) {
    return video ? video(app, request) : not_found_response();
  });

  builder->plugin(single_instance_plugin(options.second_instance));
  builder->plugin(builder->make_platform_plugin(PlatformPlugin::Notifications));
  builder->plugin(builder->make_platform_plugin(PlatformPlugin::Dialogs));
  builder->plugin(builder->make_platform_plugin(PlatformPlugin::Clipboard));
  builder->plugin(process_plugin());
  builder->plugin(window_plugin());
  builder->plugin(updater_plugin());

  manage_startup_states(builder->state());

  builder->setup(options.setup_hook ? options.setup_hook : SetupHook(default_setup_hook));
  builder->command_handler(options.command_handler ? options.command_handler
                                                   : std::make_shared<UnknownCommandHandler>());
  builder->on_external_link(options.external_link ? options.external_link : [](std::string_view url) {
    // The link's own checks decide; a refused link is simply not opened.
    (void)open_url_in_browser(*system_desktop_launcher(), url);
  });
  // A reloaded interface has not pulled its open targets yet: queue new ones until it has.
  builder->on_page_load_started([](AppHandle& app, std::string_view label) {
    if (label == kMainWindowLabel) {
      on_main_page_load_started(app);
    }
  });

  auto context = build_context_on_large_stack(options.generate_context ? options.generate_context
                                                                       : std::function<AppContext()>(generate_context));
  if (!context) {
    std::fprintf(stderr, "the generated application context panicked during creation\n");
    std::fflush(stderr);
    return kPanicExitCode;
  }

  auto built = builder->build(std::move(*context));
  if (!built) {
    auto report = options.report_fatal ? options.report_fatal : report_fatal_on_stderr;
    report(std::string(kBuildFailedTitle), built.error());
    return 1;
  }
  if (auto* end = std::get_if<EndProcess>(&*built)) {
    return end->exit_code;
  }
  auto& application = std::get<std::unique_ptr<Application>>(*built);
  return application->run(options.on_run_event);
}

}  // namespace

int run_application(RunOptions options) {
  // A peer that hangs up (a page's process, a player, a child) makes a write fail with EPIPE; it must not end
  // the program. Children get the default disposition back when they start.
  ignore_sigpipe();
  if (options.panic_hook) {
    set_panic_hook(options.panic_hook(take_panic_hook()));
  }
  install_panic_terminate_handler();
  try {
    return run_steps(options);
  } catch (...) {
    // A panic on the main thread ends the process after its report.
    report_panic(panic_info_from(std::current_exception()));
    return kPanicExitCode;
  }
}

void run(RunOptions options) {
  int code = run_application(std::move(options));
  std::fflush(nullptr);
  std::exit(code);
}

Status default_setup_hook(AppHandle& app, AppConfig const& config) {
  // Before the interface can send a command; creates nothing on disk.
  manage_command_states(app);
  for (WindowConfig const& window : config.windows) {
    if (window.label == kMainWindowLabel) {
      return app.create_window(window_options_from(window));
    }
  }
  return fail("no window entry labelled main");
}

}  // namespace orv
