/*
 * Puts a message box on screen as a GTK dialog, for a direct caller or as the whole job of a
 * process started in message-box mode.
 */
#include "host/message_box_dialog.h"

#include <gtk/gtk.h>

namespace orv {

void show_message_box_dialog(MessageBoxRequest const& request) {
  // The message is passed through "%s", so a percent sign in it is not read as a format.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, request.is_error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_WARNING,
                             GTK_BUTTONS_OK, "%s", request.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_present(GTK_WINDOW(dialog));
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

std::optional<int> run_message_box_mode(int argc, char** argv) {
  auto request = parse_message_box_mode(argc, argv);
  if (!request) {
    return std::nullopt;
  }
  // Without a display the caller's standard-error line is all there is.
  if (gtk_init_check(nullptr, nullptr)) {
    show_message_box_dialog(*request);
  }
  // Also 0 without a display: the mode was still handled.
  return 0;
}

}  // namespace orv
