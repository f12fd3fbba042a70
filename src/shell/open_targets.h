#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/guarded.h"

namespace orv {

class AppHandle;

inline constexpr std::size_t kMaxPendingOpenTargets = 8;
inline constexpr std::string_view kOpenTargetsEvent = "app://open-targets";

// Folders handed to the program (its own arguments, a second launch) that wait for the interface's first
// pull. Managed state; the lock is taken even when poisoned and the data used as it is.
struct PendingOpenTargets {
  struct Data {
    std::vector<std::string> queue;  // arrival order, at most kMaxPendingOpenTargets, no duplicates
    // True once the interface has pulled; false again while the main window loads a new page.
    bool frontend_ready = false;
  };
  Guarded<Data> data;
};

// The folder an argument stands for: an existing path in canonical form, a file's parent folder, a local
// `file:` URL's path. Nothing for options, blank text, other links and file URLs naming another host.
std::optional<std::string> parse_open_target(std::string_view argument, std::filesystem::path const& base);

// Skips arguments[0] (the program path). Before the first pull targets are queued (the queue-full line goes
// to standard error) and answered for emitting; after it they are only answered. Answers no duplicates.
std::vector<std::string> enqueue_open_targets(PendingOpenTargets& state, std::span<std::string const> arguments,
                                              std::filesystem::path const& base);

// The program's own arguments, queued at setup against the current folder; nothing is emitted.
void queue_launch_open_targets(PendingOpenTargets& state, std::span<std::string const> arguments);

// A second launch handed over its arguments and working folder (empty when it could not read it): emits
// the new targets as kOpenTargetsEvent and brings the main window forward.
void handle_second_instance(AppHandle& app, std::span<std::string const> arguments, std::string_view working_folder);

// The interface's pull: marks it ready and moves the queue out.
std::vector<std::string> take_pending_open_targets(PendingOpenTargets& state);

// The main window started loading a page: until that page pulls, targets are queued again, so that those
// arriving before it subscribes reach it through its first pull.
void reset_frontend_ready(PendingOpenTargets& state);
void on_main_page_load_started(AppHandle& app);

}  // namespace orv
