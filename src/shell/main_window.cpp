/*
 * Creates the main window from its configuration entry and keeps its geometry across runs.
 * create_main_window finds the entry, warns about an old web runtime, builds the window, shows it
 * and only then marks it created; it reaches the host through MainWindowFactory alone.
 * AppWindowFactory loads the remembered geometry and hooks up a callback that posts later changes
 * to a serial queue. That queue sits in the application's managed state, where
 * finish_window_state_writes finds it at the end of the run.
 */
#include "shell/main_window.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "layout/data_folder_layout.h"
#include "shell/window_state.h"
#include "support/serial_queue.h"
#include "support/text.h"
#include "build_settings.h"

namespace orv {
namespace {

constexpr std::string_view kMainLabel = "main";

// Without a dot, find gives npos and substr returns the whole text.
std::string_view before_dot(std::string_view text) { return text.substr(0, text.find('.')); }

std::optional<std::string> read_runtime_version(MainWindowFactory& factory) {
  auto readings = factory.runtime_version_readings();
  return select_runtime_version(readings);
}

std::string download_url_of(MainWindowReports const& reports) {
  return reports.download_url.empty() ? std::string(build_settings::kWebRuntimeDownloadUrl) : reports.download_url;
}

void log(MainWindowReports const& reports, std::string_view tag, std::string_view message) {
  if (reports.append_startup_log) {
    reports.append_startup_log(tag, message);
  }
}

// Warns about an old runtime; start-up goes on either way.
void check_runtime_version(MainWindowFactory& factory, MainWindowReports const& reports) {
  auto version = read_runtime_version(factory);
  // A version that could not be read gives no warning here; its absence is mentioned only if
  // building the window fails.
  if (!version || !is_runtime_version_older(*version, kMinimumWebRuntimeVersion)) {
    return;
  }
  std::string warning = runtime_version_warning(*version, download_url_of(reports));
  log(reports, kRuntimeVersionLogTag, warning);
  if (reports.show_message_box) {
    reports.show_message_box(kRuntimeCheckTitle, warning, true);
  }
}

// Works on its own copy, so the caller's entry keeps the configured transparency for the next
// attempt.
WindowConfig with_transparency(WindowConfig entry, bool transparent) {
  entry.transparent = transparent;
  return entry;
}

// Builds the window, transparent first when that can show; the failure text is final.
Status build_main_window(MainWindowFactory& factory, WindowConfig const& entry, MainWindowReports const& reports) {
  // The version is read again here, and only on failure, to choose between the "installed" and
  // "not installed" hint.
  auto hint = [&](std::string_view error) {
    return fail(web_runtime_install_hint(error, read_runtime_version(factory), download_url_of(reports)));
  };
  bool const transparent = entry.transparent;
  // Only a definite "not compositing" skips the transparent attempt. An empty answer compares
  // unequal to false, so transparency is still tried, with the opaque retry below to fall back on.
  if (transparent && factory.is_compositing() == false) {
    if (Status built = factory.build(with_transparency(entry, false)); !built) {
      return hint(built.error());
    }
    return ok();
  }
  Status first = factory.build(with_transparency(entry, transparent));
  if (first) {
    return ok();
  }
  // An opaque build that failed would be retried with identical settings, so its error is final.
  if (!transparent) {
    return hint(first.error());
  }
  log(reports, kWindowLogTag, fmt::format("透明主窗口创建失败，改为不透明重试：{}", first.error()));
  Status second = factory.build(with_transparency(entry, false));
  if (second) {
    return ok();
  }
  // Both errors are kept, since the opaque one alone would hide why the first attempt failed.
  return hint(fmt::format("{}；改为不透明窗口后仍然失败：{}", first.error(), second.error()));
}

// The thread that writes the window's place, one for the run; the run's end waits for it.
struct WindowStateWrites {
  SerialQueue* queue = nullptr;
};

// The first call starts the queue and registers it; later factories of the same run get the same
// one, so their writes share one order.
WindowStateWrites& window_state_writes(AppHandle& app) {
  if (auto known = app.state().try_get<WindowStateWrites>()) {
    return *known;
  }
  auto writes = std::make_shared<WindowStateWrites>(WindowStateWrites{&SerialQueue::start("window-state")});
  app.state().manage(writes);
  return *writes;
}

class AppWindowFactory : public MainWindowFactory {
 public:
  explicit AppWindowFactory(AppHandle& app) : app_(app) {
    // The window comes back where the user left it, from the data folder (none yet: centred).
    DataFolderLayout const layout = DataFolderLayout::of(app);
    // With an unresolved data folder nothing is remembered and saver_ stays null, so build()
    // installs no geometry callback.
    if (layout.resolved()) {
      remembered_ = load_window_state(layout.main_window_state());
      saver_ = std::make_shared<WindowStateSaver>(layout.main_window_state(), remembered_);
      saves_ = window_state_writes(app).queue;
    }
  }

  // One place here: the runtime the host has loaded.
  std::vector<std::optional<std::string>> runtime_version_readings() override { return {app_.web_runtime_version()}; }
  std::optional<bool> is_compositing() override { return app_.is_compositing(); }
  Status build(WindowConfig const& entry) override {
    WindowOptions options = window_options_from(entry);
    options.restore = remembered_;
    // The callback holds the shared saver and the queue pointer, not this factory:
    // create_main_window destroys the factory on return, while the window goes on reporting
    // changes.
    if (saver_) {
      // Reported on the GTK main thread; the write (with its flush) goes to a thread of its own, so a slow
      // disk never holds up painting. One queue keeps the writes in order and the saver on one thread.
      options.geometry_changed = [saver = saver_, saves = saves_](WindowGeometry const& geometry) {
        saves->post([saver, geometry] {
          // Losing a window's place is no reason to disturb the user: the next change writes again.
          (void)saver->save(geometry);
        });
      };
    }
    return app_.create_window(options);
  }
  Status step(std::string_view label, WindowStep step) override { return app_.window_step(label, step); }

 private:
  AppHandle& app_;
  std::optional<WindowGeometry> remembered_;
  std::shared_ptr<WindowStateSaver> saver_;
  SerialQueue* saves_ = nullptr;  // lives for the whole run
};

}  // namespace

// "+40" gives 40; "", "+" and "4a" give nothing.
std::optional<std::uint32_t> parse_version_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value cannot wrap: it is at most 4294967295 before
    // the next multiplication. "4294967296" is refused.
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> parse_version_major(std::string_view text) {
  return parse_version_number(trim_unicode_whitespace(before_dot(trim_unicode_whitespace(text))));
}

// Against 2.40, "2.38.5" is older (38 < 40), "2" counts as 2.0 and is older, "2.40" is not, and
// "2.x" gives false.
bool is_runtime_version_older(std::string_view text, RuntimeVersion minimum) {
  auto major = parse_version_major(text);
  if (!major) {
    return false;
  }
  // Differing majors settle it before the minor part is parsed, so "1.x" is older than 2.40 and
  // "3.0" is not.
  if (*major != minimum.major) {
    return *major < minimum.major;
  }
  std::string_view trimmed = trim_unicode_whitespace(text);
  std::size_t dot = trimmed.find('.');
  std::uint32_t minor = 0;
  if (dot != std::string_view::npos) {
    auto parsed = parse_version_number(trim_unicode_whitespace(before_dot(trimmed.substr(dot + 1))));
    if (!parsed) {
      return false;
    }
    minor = *parsed;
  }
  return minor < minimum.minor;
}

// Readings of nothing, "" and "2.44" give "2.44". A blank " " ahead of "2.44" gives nothing,
// because a blank text ends the search while an empty one does not.
std::optional<std::string> select_runtime_version(std::span<std::optional<std::string> const> readings) {
  for (auto const& reading : readings) {
    // The length limit applies to the whole reading, including whatever follows a NUL.
    if (!reading || count_scalar_values(*reading) >= kMaxRuntimeVersionChars) {
      continue;
    }
    std::string text = reading->substr(0, reading->find('\0'));
    if (text.empty()) {
      continue;
    }
    if (trim_unicode_whitespace(text).empty()) {
      return std::nullopt;
    }
    return text;
  }
  return std::nullopt;
}

std::string runtime_version_warning(std::string_view version_text, std::string_view download_url) {
  return fmt::format("WebKitGTK 运行时版本过旧（当前 {}，需要 {}.{} 或更高版本）。\n界面可能显示异常，请更新后重新启动 Orvendale：\n{}",
                     version_text, kMinimumWebRuntimeVersion.major, kMinimumWebRuntimeVersion.minor, download_url);
}

std::string web_runtime_install_hint(std::string_view error, std::optional<std::string> const& version,
                                     std::string_view download_url) {
  std::string hint =
      version ? fmt::format("已检测到 WebKitGTK 运行时 {}；若问题持续，请重新安装它：\n{}", *version, download_url)
              : fmt::format("未检测到 WebKitGTK 运行时，可能尚未安装。请安装后重新启动 Orvendale：\n{}", download_url);
  return fmt::format("创建主窗口失败：{}\n\n{}", error, hint);
}

void finish_window_state_writes(AppHandle& app) {
  // Only looks the queue up; going through window_state_writes would start one just to wait for
  // it.
  if (auto writes = app.state().try_get<WindowStateWrites>()) {
    // A slow disk must not hold the exit for long; the place written before stays.
    (void)writes->queue->wait_until_idle(std::chrono::steady_clock::now() + kWindowStateExitWaitLimit);
  }
}

std::unique_ptr<MainWindowFactory> app_window_factory(AppHandle& app) {
  return std::make_unique<AppWindowFactory>(app);
}

Result<std::string> create_main_window(MainWindowFactory& factory, std::span<WindowConfig const> windows,
                                       MainWindowReports const& reports) {
  WindowConfig const* entry = nullptr;
  for (WindowConfig const& window : windows) {
    if (window.label == kMainLabel) {
      entry = &window;
      break;
    }
  }
  // Checked before the runtime version, so a missing entry fails without a warning box first.
  if (entry == nullptr) {
    return fail(fmt::format("{} 缺少标签为 {} 的窗口配置", kAppConfigFileName, kMainLabel));
  }

  check_runtime_version(factory, reports);
  ORV_TRY(build_main_window(factory, *entry, reports));

  // From here on the window exists, yet a failed Show still fails the whole call and leaves it
  // unmarked.
  if (Status shown = factory.step(entry->label, WindowStep::Show); !shown) {
    return fail(fmt::format("显示主窗口失败：{}", shown.error()));
  }
  // Failures of these two change nothing: the window is up.
  (void)factory.step(entry->label, WindowStep::Unminimize);
  (void)factory.step(entry->label, WindowStep::Focus);
  if (reports.mark_main_window_created) {
    reports.mark_main_window_created();
  }
  return entry->label;
}

Result<std::string> create_main_window(AppHandle& app, AppConfig const& config, MainWindowReports const& reports) {
  auto factory = app_window_factory(app);
  return create_main_window(*factory, config.windows, reports);
}

// restore and geometry_changed stay empty here, as they do not come from the configuration;
// AppWindowFactory::build fills them in afterwards.
WindowOptions window_options_from(WindowConfig const& entry) {
  // The cast drops the fraction, so 800.9 becomes 800; an absent minimum stays absent instead of
  // turning into 0.
  auto whole = [](std::optional<double> value) {
    return value ? std::optional<int>(static_cast<int>(*value)) : std::nullopt;
  };
  return WindowOptions{.label = entry.label,
                       .url = entry.url,
                       .title = entry.title,
                       .width = static_cast<int>(entry.width),
                       .height = static_cast<int>(entry.height),
                       .min_width = whole(entry.min_width),
                       .min_height = whole(entry.min_height),
                       .center = entry.center,
                       .resizable = entry.resizable,
                       .transparent = entry.transparent,
                       .visible = entry.visible,
                       .remote_content = false,
                       .restore = std::nullopt,
                       .cascade_from = {},
                       .geometry_changed = {}};
}

}  // namespace orv
