#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

struct MessageBoxRequest {
  std::string title;
  std::string message;
  bool is_error = true;  // false: the warning icon
};

// Shows one box and returns when the user has closed it. Called on the thread that shows the box.
using MessageBoxPresenter = std::function<void(MessageBoxRequest const& request)>;

// The one native message box of the program: first "[orvendale] <title>: <message>" on standard error, then
// the box through the presenter in place; blocks the calling thread until the box is closed.
void show_message_box(std::string_view title, std::string_view message, bool is_error);

// Replaces the process-wide presenter (the GTK host puts in one that shows the dialog on its main thread);
// an empty one restores the default. Returns the presenter that was in place.
MessageBoxPresenter set_message_box_presenter(MessageBoxPresenter presenter);

// The default presenter, for any thread and before GTK starts: runs this program again in its message-box
// mode and waits for it. Without a display it shows nothing (the standard-error line is all there is).
void present_message_box_in_child_process(MessageBoxRequest const& request);
// Whether the environment names an X11 or Wayland display.
bool has_display();

// The message-box mode of the program: "<flag> error|warning <title> <message>".
inline constexpr std::string_view kMessageBoxModeFlag = "--orvendale-message-box";
std::vector<std::string> message_box_mode_arguments(MessageBoxRequest const& request);
// The request when the command line asks for the message-box mode; empty otherwise.
std::optional<MessageBoxRequest> parse_message_box_mode(int argc, char const* const* argv);

}  // namespace orv
