#pragma once
// Answers the program's file chooser as a user would, on the program's own main loop: GUI walks that import
// a folder add `answer_folder_chooser` as a timeout source before they click the import; walks that save a
// file add `answer_save_chooser`.

#include <gtk/gtk.h>

#include <atomic>
#include <string>

namespace orv::testing {

struct FolderChooserAnswer {
  std::string folder;     // the folder to pick, or the folder of the file to pick
  std::string file_name;  // set: a file of `folder` is picked instead of the folder itself
  std::atomic<bool> answered{false};
  int ticks = 0;
  int asked_at = 0;  // the tick of the last ask of the chooser, 0 before the first
};

inline constexpr int kAskAgainTicks = 30;  // 3 s

// One tick of answering the first file chooser that shows: accepts once the chooser reports `wanted` as its
// choice, else asks for it with `ask(chooser)`, once and then again only after a while. Each ask starts the
// chooser's folder load anew, and on a loaded machine a load takes longer than one tick, so asking at every
// tick would never let it end. Gives up after 60 s: the walk reports what is missing.
template <typename Ask>
gboolean answer_shown_chooser(FolderChooserAnswer& answer, std::string const& wanted, Ask ask) {
  if (++answer.ticks > 600) return G_SOURCE_REMOVE;
  GList* windows = gtk_window_list_toplevels();
  bool done = false;
  for (GList* item = windows; item != nullptr && !done; item = item->next) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data))) continue;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(item->data);
    gchar* current = gtk_file_chooser_get_filename(chooser);
    bool const there = current != nullptr && wanted == current;
    g_free(current);
    if (there) {
      gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_ACCEPT);
      answer.answered = true;
      done = true;
    } else if (answer.ticks - answer.asked_at >= kAskAgainTicks || answer.asked_at == 0) {
      answer.asked_at = answer.ticks;
      ask(chooser);
    }
  }
  g_list_free(windows);
  return done ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

// Picks `folder` (or its file `file_name`) in the first file chooser that shows, once the chooser reports it as
// its choice, and accepts.
inline gboolean answer_folder_chooser(gpointer data) {
  auto& answer = *static_cast<FolderChooserAnswer*>(data);
  std::string const wanted = answer.file_name.empty() ? answer.folder : answer.folder + "/" + answer.file_name;
  return answer_shown_chooser(answer, wanted, [&](GtkFileChooser* chooser) {
    if (answer.file_name.empty()) {
      // A folder chooser with nothing selected answers its current folder; loading it takes a moment.
      gtk_file_chooser_set_current_folder(chooser, answer.folder.c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, wanted.c_str());
    }
  });
}

// Names `folder`/`file_name` in the first save chooser that shows, once the chooser reports it as its choice,
// and accepts. A new file has a name, not a selection.
inline gboolean answer_save_chooser(gpointer data) {
  auto& answer = *static_cast<FolderChooserAnswer*>(data);
  return answer_shown_chooser(answer, answer.folder + "/" + answer.file_name, [&](GtkFileChooser* chooser) {
    gtk_file_chooser_set_current_folder(chooser, answer.folder.c_str());
    gtk_file_chooser_set_current_name(chooser, answer.file_name.c_str());
  });
}

}  // namespace orv::testing
