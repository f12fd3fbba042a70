// The message-box mode of the program shows a real GTK dialog under Xvfb and ends with 0 once it is closed.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include "host/message_box.h"
#include "host/message_box_dialog.h"

namespace orv {
namespace {

struct SeenDialog {
  std::string title;
  std::string text;
  GtkMessageType type = GTK_MESSAGE_OTHER;
};

// Closes the first message dialog that appears, as a user pressing OK, and notes what it showed.
gboolean close_message_dialog(gpointer data) {
  auto* seen = static_cast<SeenDialog*>(data);
  GList* windows = gtk_window_list_toplevels();
  bool closed = false;
  for (GList* item = windows; item != nullptr && !closed; item = item->next) {
    if (!GTK_IS_MESSAGE_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      continue;
    }
    GtkWidget* dialog = GTK_WIDGET(item->data);
    seen->title = gtk_window_get_title(GTK_WINDOW(dialog));
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, "message-type", &seen->type, nullptr);
    seen->text = text != nullptr ? text : "";
    g_free(text);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    closed = true;
  }
  g_list_free(windows);
  return closed ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

TEST(MessageBoxDialog, TheMessageBoxModeShowsTheBoxUntilItIsClosed) {
  struct Case {
    MessageBoxRequest request;
    GtkMessageType type;
  };
  Case const cases[] = {
      {{"Orvendale 启动失败", "校验更新配置失败\n\n正式更新源配置缺失或不唯一", true}, GTK_MESSAGE_ERROR},
      {{"内置技能未能全部更新", "以下内置技能本次未能更新", false}, GTK_MESSAGE_WARNING},
  };
  for (Case const& c : cases) {
    std::vector<std::string> arguments = message_box_mode_arguments(c.request);
    std::vector<char*> argv{const_cast<char*>("orvendale")};
    for (std::string& argument : arguments) {
      argv.push_back(argument.data());
    }
    SeenDialog seen;
    g_timeout_add(50, close_message_dialog, &seen);
    EXPECT_EQ(run_message_box_mode(static_cast<int>(argv.size()), argv.data()), 0);
    EXPECT_EQ(seen.title, c.request.title);
    EXPECT_EQ(seen.text, c.request.message);
    EXPECT_EQ(seen.type, c.type);
  }

  char* ordinary[] = {const_cast<char*>("orvendale"), const_cast<char*>("/home/u/project")};
  EXPECT_EQ(run_message_box_mode(2, ordinary), std::nullopt);
}

// The desktop notifications beside the dialogs: the program's libnotify functions open the library at their
// first call (host/notify_library.gtk.cpp); naming the program needs no notification service yet.
TEST(NotifyLibrary, OpensTheLibraryAtTheFirstCall) {
  EXPECT_TRUE(notify_init("orvendale-test"));
  EXPECT_TRUE(notify_is_initted());
}

}  // namespace
}  // namespace orv
