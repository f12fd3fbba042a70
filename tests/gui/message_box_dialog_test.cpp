// The program's own dialogs under Xvfb: the message-box mode shows a real GTK dialog and ends with 0 once it
// is closed; the dialogs plugin's file chooser starts in the user's home, not on the toolkit's "Recent" list,
// and the next chooser of the run starts where the last choice was made.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "host/app_config.h"
#include "host/app_handle.h"
#include "host/message_box.h"
#include "host/message_box_dialog.h"
#include "host/platform_plugins.gtk.h"
#include "host/plugin.h"
#include "tests/support/temp_dir.h"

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

namespace fs = std::filesystem;

// Runs main-thread work at once: the test itself is the GTK main thread.
class InlineApp : public AppHandle {
 public:
  StateRegistry& state() override { return state_; }
  void emit(std::string_view, Json const&) override {}
  void run_on_main_thread(std::function<void()> work) override { work(); }
  bool has_window(std::string_view) const override { return false; }
  Status create_window(WindowOptions const&) override { return fail("no windows here"); }
  bool focus_window(std::string_view) override { return false; }
  void close_window(std::string_view) override {}
  void set_dark_theme(bool) override {}
  fs::path app_data_dir() const override { return {}; }
  fs::path app_log_dir() const override { return {}; }
  fs::path resource_dir() const override { return {}; }
  void exit(int) override {}
  void restart() override {}

 private:
  StateRegistry state_;
};

// Turns the main loop until `done` holds; false after 20 s.
bool iterate_until(std::function<bool()> const& done) {
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

GtkFileChooser* shown_chooser() {
  GtkFileChooser* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      found = GTK_FILE_CHOOSER(item->data);
    }
  }
  g_list_free(windows);
  return found;
}

std::string current_folder(GtkFileChooser* chooser) {
  gchar* folder = gtk_file_chooser_get_current_folder(chooser);
  std::string text = folder != nullptr ? folder : "";
  g_free(folder);
  return text;
}

TEST(FileDialogChooser, StartsAtHomeThenWhereTheLastChoiceWasMade) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  testing::TempDir temp;
  fs::path const folder = fs::canonical(temp.path());
  fs::path const file = folder / "notes.md";
  std::ofstream(file) << "notes";

  InlineApp app;
  AppContext context;
  std::vector<std::string> arguments{"orvendale"};
  fs::path working_directory = "/";
  auto plugin = make_gtk_platform_plugin(PlatformPlugin::Dialogs);
  ASSERT_TRUE(plugin->initialize(PluginInit{app, context, arguments, working_directory}));

  std::optional<Result<OrderedJson>> answer;
  auto open = [&] {
    answer.reset();
    plugin->handle_command("open", Json{{"options", Json{{"title", "选择文件"}}}},
                           [&](Result<OrderedJson> result) { answer = std::move(result); });
    return shown_chooser();
  };

  GtkFileChooser* first = open();
  ASSERT_NE(first, nullptr);
  std::string const home = fs::canonical(g_get_home_dir()).string();
  EXPECT_TRUE(iterate_until([&] { return current_folder(first) == home; })) << current_folder(first);

  // The user picks a file elsewhere.
  ASSERT_TRUE(gtk_file_chooser_set_filename(first, file.c_str()));
  ASSERT_TRUE(iterate_until([&] {
    GSList* files = gtk_file_chooser_get_filenames(first);
    bool const picked = files != nullptr;
    g_slist_free_full(files, g_free);
    return picked;
  }));
  gtk_dialog_response(GTK_DIALOG(first), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(iterate_until([&] { return answer.has_value(); }));
  ASSERT_TRUE(*answer);
  EXPECT_EQ(answer->value(), OrderedJson(file.string()));

  GtkFileChooser* second = open();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(iterate_until([&] { return current_folder(second) == folder.string(); })) << current_folder(second);
  gtk_dialog_response(GTK_DIALOG(second), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(iterate_until([&] { return answer.has_value(); }));
  ASSERT_TRUE(*answer);
  EXPECT_TRUE(answer->value().is_null());
}

}  // namespace
}  // namespace orv
