/*
 * Carries out the shell commands that reach outside the page: the window theme, extra task
 * windows, showing a path in the file manager and opening a link. The command handlers at the end
 * are thin: they take their arguments, call one plain function and turn the outcome into a reply,
 * with shell_services supplying the launcher or clock where one is needed. A path is resolved
 * first, then offered to the file manager over D-Bus, then to xdg-open if that fails. A link is
 * checked and goes straight to xdg-open. No state is kept between calls.
 */
#include "shell/shell_commands.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "command/command_call.h"
#include "shell/commands.gen.h"
#include "host/app_handle.h"
#include "support/form_urlencoded.h"
#include "support/os_error.h"
#include "support/text.h"
#include "support/url.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileManagerName = "org.freedesktop.FileManager1";
constexpr std::string_view kFileManagerPath = "/org/freedesktop/FileManager1";

enum class FileManagerMethod { ShowFolders, ShowItems };

// The canonical form of `path` (relative to the working folder), or "路径不存在：" and the system error text.
Result<std::string> resolve_existing_path(std::string_view path) {
  std::string const text(path);
  // With a null buffer realpath allocates the result itself, so it has to be released with free
  // once copied. It follows links and fails when a component is missing, so callers get an
  // absolute path that existed at this moment.
  char* resolved = ::realpath(text.c_str(), nullptr);
  if (resolved == nullptr) {
    return fail(std::string(kPathMissingPrefix) + last_os_error_text());
  }
  std::string canonical(resolved);
  std::free(resolved);
  return canonical;
}

// A failed stat counts as "not a folder", which makes open_folder_in_explorer select the item in
// its parent.
bool is_directory(std::string const& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string parent_folder(std::string const& path) {
  // "/home/a/b.txt" gives "/home/a" and "/" gives "/". A bare name has no parent and is returned
  // as it is.
  auto parent = fs::path(path).parent_path();
  return parent.empty() ? path : parent.string();
}

// "file://" and the path with every byte but unreserved ones and '/' percent-encoded, so the URI needs no
// quoting inside a GVariant text literal.
std::string file_uri(std::string_view path) {
  std::string uri = "file://";
  for (unsigned char byte : path) {
    bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                byte == '-' || byte == '.' || byte == '_' || byte == '~' || byte == '/';
    if (keep) {
      uri += static_cast<char>(byte);
    } else {
      uri += fmt::format("%{:02X}", byte);
    }
  }
  return uri;
}

std::vector<std::string> file_manager_call(FileManagerMethod method, std::string const& path) {
  std::string_view const name = method == FileManagerMethod::ShowFolders ? "ShowFolders" : "ShowItems";
  // The last two arguments are GVariant text: an array holding one URI, and an empty startup id.
  // An apostrophe in the path arrives here as %27, so it cannot close the quoted literal.
  return {"gdbus",
          "call",
          "--session",
          "--dest",
          std::string(kFileManagerName),
          "--object-path",
          std::string(kFileManagerPath),
          "--method",
          fmt::format("{}.{}", kFileManagerName, name),
          "--timeout",
          std::to_string(kFileManagerCallTimeout.count()),
          fmt::format("['{}']", file_uri(path)),
          "''"};
}

// The file manager's D-Bus answer decides; without one (no session bus, no file manager, no gdbus) the
// folder is handed to `xdg-open`, whose exit status decides. Neither selects an item, so the item's folder
// is opened instead.
Status show_in_file_manager(DesktopLauncher& launcher, FileManagerMethod method, std::string const& path,
                            std::string_view failure_text) {
  // gdbus gets a 10 second timeout of its own, below the 15 seconds allowed here, so it normally
  // reports a silent file manager itself before the launcher stops waiting.
  auto answered = launcher.run(file_manager_call(method, path), kFileManagerWaitLimit);
  if (answered && answered->success()) {
    return ok();
  }
  std::string const folder = method == FileManagerMethod::ShowFolders ? path : parent_folder(path);
  // A launcher that cannot run xdg-open returns its own error from here; failure_text is used only
  // when xdg-open ran and ended unsuccessfully.
  auto opened = ORV_TRY(launcher.run({"xdg-open", folder}, kOpenerWaitLimit));
  if (!opened.success()) {
    return fail(std::string(failure_text));
  }
  return ok();
}

// The desktop and the clock the commands use: those of a managed ShellCommandServices (tests place fakes),
// else the system's.
struct ShellServices {
  std::shared_ptr<DesktopLauncher> launcher;
  // Borrowed, unlike the launcher: the clock must outlive the command that uses it.
  Clock const* clock;
};

ShellServices shell_services(CommandCall const& call) {
  auto managed = call.app().state().try_get<ShellCommandServices>();
  // Each member falls back by itself, so a managed state that sets only the clock still gets the
  // system launcher.
  ShellServices services{managed ? managed->launcher : nullptr, managed ? managed->clock : nullptr};
  if (!services.launcher) services.launcher = system_desktop_launcher();
  if (services.clock == nullptr) services.clock = &system_clock();
  return services;
}

}  // namespace

void apply_app_theme(AppHandle& app, bool dark) {
  // The posted call holds a reference to app, which must therefore still exist when the main
  // thread runs it; dark is copied.
  app.run_on_main_thread([&app, dark] { app.set_dark_theme(dark); });
}

std::string task_window_label(std::chrono::system_clock::time_point now) {
  std::int64_t const millis = unix_millis(now);
  // 1700000000123 ms gives "task-1700000000123". The label is the window's identity to the host,
  // so it has to differ from those in use.
  return fmt::format("{}{}", kTaskWindowLabelPrefix, millis < 0 ? 0 : millis);
}

std::string task_window_address(std::string_view thread_id) {
  // Encoding keeps the id inside the one query value: "a b&c" becomes "a+b%26c", where a raw "&"
  // would start a second parameter.
  return "index.html?thread=" + form_urlencoded_encode(thread_id);
}

Status create_task_window(AppHandle& app, std::string_view thread_id, Clock const& clock) {
  WindowOptions options;
  options.label = task_window_label(clock.now());
  options.url = task_window_address(thread_id);
  options.title = std::string(kTaskWindowTitle);
  options.width = kTaskWindowWidth;
  options.height = kTaskWindowHeight;
  options.min_width = kTaskWindowMinWidth;
  options.min_height = kTaskWindowMinHeight;
  options.center = true;
  return app.create_window(options);
}

Status open_folder_in_explorer(DesktopLauncher& launcher, std::string_view path) {
  auto resolved = ORV_TRY(resolve_existing_path(path));
  // The kind is decided on the resolved path, so a link to a folder opens as that folder.
  auto method = is_directory(resolved) ? FileManagerMethod::ShowFolders : FileManagerMethod::ShowItems;
  return show_in_file_manager(launcher, method, resolved, kOpenFolderFailedText);
}

Status open_folder_in_explorer(std::string_view path) { return open_folder_in_explorer(*system_desktop_launcher(), path); }

Status reveal_in_explorer(DesktopLauncher& launcher, std::string_view path) {
  auto resolved = ORV_TRY(resolve_existing_path(path));
  // ShowItems is used even for a folder, which is thus selected in its parent instead of being
  // opened. The xdg-open fallback opens that parent too.
  return show_in_file_manager(launcher, FileManagerMethod::ShowItems, resolved, kRevealFailedText);
}

Status open_url_in_browser(DesktopLauncher& launcher, std::string_view url) {
  std::string_view const trimmed = trim_unicode_whitespace(url);
  auto parsed = Url::parse(trimmed);
  if (!parsed) {
    return fail(std::string(kInvalidLinkText));
  }
  bool const allowed = trimmed.size() <= kMaxExternalUrlBytes && (parsed->scheme() == "http" || parsed->scheme() == "https") &&
                       !parsed->host().empty() && parsed->username().empty() && parsed->password().empty();
  if (!allowed) {
    return fail(std::string(kLinkRefusedText));
  }
  // The parsed form is passed on, not the typed text, so what opens is what was checked. It begins
  // with "http", so xdg-open cannot take it for an option.
  if (!launcher.start_detached({"xdg-open", parsed->href()})) {
    return fail(std::string(kBrowserUnavailableText));
  }
  return ok();
}

Result<OrderedJson> sync_app_appearance_command(CommandCall& call, SyncAppAppearanceArgs& args) {
  apply_app_theme(call.app(), args.dark);
  // The theme change is only posted, so this reply may reach the page before the window changes.
  return Json(nullptr);
}

Result<OrderedJson> open_task_window_command(CommandCall& call, OpenTaskWindowArgs& args) {
  return unit_reply(create_task_window(call.app(), args.thread_id, *shell_services(call).clock));
}

Result<OrderedJson> open_in_file_manager_command(CommandCall& call, OpenInFileManagerArgs& args) {
  // The temporary ShellServices lives until the end of this full expression, which keeps the
  // launcher alive for the whole call. Storing only the reference would lose that.
  return unit_reply(open_folder_in_explorer(*shell_services(call).launcher, args.path));
}

Result<OrderedJson> reveal_in_finder_command(CommandCall& call, RevealInFinderArgs& args) {
  return unit_reply(reveal_in_explorer(*shell_services(call).launcher, args.path));
}

Result<OrderedJson> open_external_url_command(CommandCall& call, OpenExternalUrlArgs& args) {
  return unit_reply(open_url_in_browser(*shell_services(call).launcher, args.url));
}

}  // namespace orv
