/*
 * Turns launch arguments into folder paths and delivers them to the interface by one of two
 * routes. Each argument is parsed, then checked under the state's lock: while the page has not
 * pulled, the target joins a bounded queue; afterwards it is only returned for the caller to emit.
 * The first pull empties the queue and switches the route, and a main-window page load switches it
 * back. The program's own launch and a second launch share this path, but only the second emits.
 */
#include "shell/open_targets.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "command/command_call.h"
#include "host/app_handle.h"
#include "shell/commands.gen.h"
#include "shell/run_events.h"
#include "support/form_urlencoded.h"
#include "support/text.h"
#include "support/thread_affinity.h"
#include "support/url.h"

namespace orv {
namespace fs = std::filesystem;
namespace {

// The local path of a `file:` URL: its segments, each percent-decoded, must be UTF-8 without NUL. Nothing
// for a URL that names another host than this machine (any but none or "localhost"): a launch argument
// never makes the program reach out to a remote host.
std::optional<fs::path> file_url_to_path(Url const& url) {
  bool local = url.host_kind() == HostKind::None || url.host_kind() == HostKind::Empty ||
               (url.host_kind() == HostKind::Domain && url.host() == "localhost");
  if (!local) {
    return std::nullopt;
  }
  std::string const serialized = url.path();
  std::string_view path = serialized;
  std::string local_path;
  while (!path.empty()) {
    // One segment per round, split before decoding: /home/a%20b gives "home", then "a b", joined
    // as "/home/a b". A trailing slash leaves an empty last segment and is kept.
    path.remove_prefix(path.front() == '/' ? 1 : 0);
    auto end = std::min(path.size(), path.find('/'));
    auto segment = percent_decode(path.substr(0, end));
    if (segment.find('\0') != std::string::npos || !is_valid_utf8(segment)) {
      return std::nullopt;
    }
    local_path += '/';
    local_path += segment;
    path.remove_prefix(end);
  }
  return fs::path(local_path.empty() ? "/" : local_path);
}

fs::path current_folder_or_dot() {
  std::error_code error;
  auto current = fs::current_path(error);
  return error ? fs::path(".") : current;
}

}  // namespace

std::optional<std::string> parse_open_target(std::string_view argument, fs::path const& base) {
  auto trimmed = trim_unicode_whitespace(argument);
  if (trimmed.empty() || trimmed.front() == '-') {
    return std::nullopt;
  }

  fs::path path;
  auto url = Url::parse(trimmed);
  if (url && url->scheme() == "file") {
    auto local = file_url_to_path(*url);
    if (!local) {
      return std::nullopt;
    }
    path = std::move(*local);
  } else if (url && trimmed.find("://") != std::string_view::npos) {
    return std::nullopt;  // web and custom-scheme links are never targets
  } else {
    // Not a URL, or one without "://" ("mailto:x"): a path.
    path = fs::path(std::string(trimmed));
  }

  if (path.is_relative()) {
    path = base / path;
  }
  std::error_code error;
  auto status = fs::status(path, error);
  bool exists = !error && fs::exists(status);
  // A missing path skips this block and is still returned, joined to the base but not canonical.
  if (exists) {
    auto canonical = fs::canonical(path, error);
    if (!error) {
      path = std::move(canonical);
    }
    // The status follows links and the path is normally canonical by now, so a link /a/f to the
    // file /b/g yields /b, not /a.
    if (!fs::is_directory(status)) {
      path = path.parent_path();
      if (path.empty()) {
        return std::nullopt;
      }
    }
  }
  return utf8_lossy(path.native());
}

std::vector<std::string> enqueue_open_targets(PendingOpenTargets& state, std::span<std::string const> arguments, fs::path const& base) {
  // Held over the whole batch, so a concurrent pull comes before or after all of its targets and
  // none falls between the two routes.
  auto data = state.data.lock_ignoring_poison();
  std::vector<std::string> emit;
  auto contains = [](std::vector<std::string> const& list, std::string const& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
  };
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    auto target = parse_open_target(arguments[i], base);
    if (!target) {
      continue;
    }
    // Only repeats within this batch are dropped here; a later launch naming the same folder is
    // answered again.
    if (data->frontend_ready) {
      if (!contains(emit, *target)) {
        emit.push_back(std::move(*target));
      }
      continue;
    }
    // Checked before the limit, so a repeat of a waiting target does not print the full-queue
    // line. With eight waiting, a ninth distinct one is neither queued nor returned.
    if (contains(data->queue, *target)) {
      continue;
    }
    if (data->queue.size() >= kMaxPendingOpenTargets) {
      fmt::print(stderr, "external open target queue is full, queueing skipped: {}\n", *target);
      continue;
    }
    data->queue.push_back(*target);
    emit.push_back(std::move(*target));
  }
  return emit;
}

void queue_launch_open_targets(PendingOpenTargets& state, std::span<std::string const> arguments) {
  enqueue_open_targets(state, arguments, current_folder_or_dot());
}

void handle_second_instance(AppHandle& app, std::span<std::string const> arguments, std::string_view working_folder) {
  // On the main thread, so a hand-over and a reload of the page (below) keep their order.
  assert_on_main_thread();
  // Relative arguments belong to the folder of the second launch, not to this process's.
  auto base = working_folder.empty() ? current_folder_or_dot() : fs::path(std::string(working_folder));
  if (auto state = app.state().try_get<PendingOpenTargets>()) {
    auto emit = enqueue_open_targets(*state, arguments, base);
    if (!emit.empty()) {
      app.emit(kOpenTargetsEvent, Json(std::move(emit)));
    }
  }
  focus_main_window(app);
}

std::vector<std::string> take_pending_open_targets(PendingOpenTargets& state) {
  auto data = state.data.lock_ignoring_poison();
  data->frontend_ready = true;
  // Flag and queue change under one lock; a repeated pull gets an empty list.
  return std::exchange(data->queue, {});
}

// Leaves the queue as it is; targets already emitted are not put back.
void reset_frontend_ready(PendingOpenTargets& state) { state.data.lock_ignoring_poison()->frontend_ready = false; }

void on_main_page_load_started(AppHandle& app) {
  assert_on_main_thread();
  if (auto state = app.state().try_get<PendingOpenTargets>()) {
    reset_frontend_ready(*state);
  }
}

Result<OrderedJson> take_pending_open_targets_command(CommandCall& call, TakePendingOpenTargetsArgs&) {
  auto state = ORV_TRY(call.state<PendingOpenTargets>("state"));
  return Json(take_pending_open_targets(*state));
}

}  // namespace orv
