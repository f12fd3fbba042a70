/*
 * Reports a message on standard error, then hands it to a replaceable presenter or, when none is
 * set, to a child process running this same executable. The child's arguments are built and parsed
 * here by a matching pair of functions, which must change together. The presenter slot is shared
 * between threads under presenter_mutex. A caller copies the shared_ptr and calls the presenter
 * with the lock released, so a replacement neither waits for an open box nor destroys a presenter
 * in use.
 */
#include "host/message_box.h"

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <unistd.h>

#include "support/process.h"

namespace orv {
namespace {

std::mutex presenter_mutex;
std::shared_ptr<MessageBoxPresenter const>& presenter_slot() {
  // Never destroyed: a box may be shown while static objects are being torn down.
  static auto* slot = new std::shared_ptr<MessageBoxPresenter const>();
  return *slot;
}

std::shared_ptr<MessageBoxPresenter const> presenter_in_place() {
  std::lock_guard lock(presenter_mutex);
  return presenter_slot();
}

// One write, so that lines of boxes on different threads never mix; a missing standard error is no failure.
void write_to_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    // write may take fewer bytes than offered; the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

bool environment_names(char const* name) {
  char const* value = std::getenv(name);
  // A variable set to the empty string counts as unset.
  return value != nullptr && value[0] != '\0';
}

constexpr std::string_view kErrorKind = "error";
constexpr std::string_view kWarningKind = "warning";

}  // namespace

void show_message_box(std::string_view title, std::string_view message, bool is_error) {
  write_to_stderr(fmt::format("[orvendale] {}: {}\n", title, message));
  MessageBoxRequest request{std::string(title), std::string(message), is_error};
  if (auto presenter = presenter_in_place(); presenter && *presenter) {
    (*presenter)(request);
  } else {
    present_message_box_in_child_process(request);
  }
}

MessageBoxPresenter set_message_box_presenter(MessageBoxPresenter presenter) {
  // An empty presenter is stored as a null pointer, which show_message_box takes as the default.
  auto replacement = presenter ? std::make_shared<MessageBoxPresenter const>(std::move(presenter)) : nullptr;
  std::lock_guard lock(presenter_mutex);
  auto previous = std::exchange(presenter_slot(), std::move(replacement));
  return previous ? *previous : MessageBoxPresenter{};
}

bool has_display() { return environment_names("DISPLAY") || environment_names("WAYLAND_DISPLAY"); }

void present_message_box_in_child_process(MessageBoxRequest const& request) {
  if (!has_display()) {
    return;
  }
  SpawnOptions options;
  // Linux's link to the running executable, so the child does not depend on argv[0] or PATH.
  options.executable = "/proc/self/exe";
  options.arguments = message_box_mode_arguments(request);
  options.stdin_mode = StdioMode::Null;
  options.stdout_mode = StdioMode::Null;
  options.stderr_mode = StdioMode::Inherit;
  auto child = Child::spawn(options);
  if (child) {
    child->wait();
  }
}

std::vector<std::string> message_box_mode_arguments(MessageBoxRequest const& request) {
  // Same order as parse_message_box_mode reads at argv[1] to argv[4].
  return {std::string(kMessageBoxModeFlag), std::string(request.is_error ? kErrorKind : kWarningKind), request.title,
          request.message};
}

std::optional<MessageBoxRequest> parse_message_box_mode(int argc, char const* const* argv) {
  // Five: program name, flag, kind, title and message.
  if (argc != 5 || argv[1] != kMessageBoxModeFlag) {
    return std::nullopt;
  }
  std::string_view kind = argv[2];
  if (kind != kErrorKind && kind != kWarningKind) {
    return std::nullopt;
  }
  return MessageBoxRequest{argv[3], argv[4], kind == kErrorKind};
}

}  // namespace orv
