// The plugins that need the desktop toolkit. Their commands arrive on the IPC thread and post the GTK work to
// the main thread; a dialog answers when the user has closed it.
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "host/app_handle.h"
#include "host/gobject_ptr.gtk.h"
#include "host/gtk_host.h"
#include "host/platform_plugins.gtk.h"

namespace orv {
namespace {

// Accepts options wrapped as {"options": {...}} or given flat. Arguments that are not an object
// become an empty one, so callers can look up keys without checking first.
Json options_of(Json const& args) {
  if (args.is_object() && args.contains("options") && args["options"].is_object()) {
    return args["options"];
  }
  return args.is_object() ? args : Json::object();
}

// A missing key and a value of another type both give the fallback. An empty string is a value of
// its own: {"title": ""} yields "" and not the fallback.
std::string text_of(Json const& object, char const* key, std::string fallback = {}) {
  if (object.is_object() && object.contains(key) && object[key].is_string()) {
    return object[key].get<std::string>();
  }
  return fallback;
}

// Only a JSON true counts; 1 and "true" read as false.
bool flag_of(Json const& object, char const* key) {
  return object.is_object() && object.contains(key) && object[key].is_boolean() && object[key].get<bool>();
}

// Common base of the plugins below: keeps what their commands need to reach the main thread and to
// title their windows.
class GtkPlugin : public Plugin {
 public:
  Result<std::optional<int>> initialize(PluginInit const& init) override {
    // Only the address is kept, so the AppHandle must outlive the plugin. Commands use app_
    // unchecked, which makes initialize a precondition for those that post to the main thread.
    app_ = &init.app;
    product_name_ = init.context.config.product_name;
    return std::optional<int>();
  }

 protected:
  AppHandle* app_ = nullptr;
  std::string product_name_;
};

// ---- notifications ----------------------------------------------------------------------------------------

class NotificationPlugin : public GtkPlugin {
 public:
  std::string_view name() const override { return "notification"; }

  void handle_command(std::string_view command, Json const& args, CommandReply reply) override {
    // The permission commands answer as granted without asking the desktop; whether notifications
    // work shows only when one is sent.
    if (command == "is_permission_granted") {
      reply(Json(true));
    } else if (command == "request_permission") {
      reply(Json("granted"));
    } else if (command == "register_listener") {
      reply(Json(nullptr));
    } else if (command == "notify") {
      Json options = options_of(args);
      std::string title = text_of(options, "title", product_name_);
      std::string body = text_of(options, "body");
      // The lambda holds copies of the texts but only a pointer to the plugin, so the plugin must
      // still exist when the main thread runs it.
      app_->run_on_main_thread([this, title, body, reply = std::move(reply)] {
        // Initialises libnotify at the first notification; later ones find it initialised and skip
        // notify_init. When the library cannot be loaded, both calls return false and the command
        // is answered here, before a notification is created.
        if (!notify_is_initted() && !notify_init(product_name_.c_str())) {
          reply(fail("notifications are not available"));
          return;
        }
        GObjectPtr<NotifyNotification> notification(notify_notification_new(title.c_str(), body.c_str(), nullptr));
        GErrorPtr error;
        if (!notify_notification_show(notification.get(), error.out())) {
          reply(fail(error.message("notification failed")));
          return;
        }
        reply(Json(nullptr));
      });
    } else {
      Plugin::handle_command(command, args, std::move(reply));
    }
  }
};

// ---- dialogs ----------------------------------------------------------------------------------------------

struct DialogCall {
  // Travels through the dialog's "response" signal as callback data, so that the handler can
  // answer long after the command has returned.
  CommandReply reply;
  // Whether the chooser answers with an array of paths, even for a single one; message dialogs
  // leave it false.
  bool multiple = false;
};

// Paths that tests give the next file dialogs in place of a user; empty in the program.
struct ScriptedDialogAnswers {
  // Guards paths, which can be filled on one thread while a command takes from it on another.
  std::mutex mutex;
  std::deque<std::string> paths;
};

ScriptedDialogAnswers& scripted_dialog_answers() {
  // Created at first use and never destroyed, so it stays usable while static objects are torn
  // down.
  static ScriptedDialogAnswers* answers = new ScriptedDialogAnswers();
  return *answers;
}

// Each answer serves one dialog and is then gone; an empty result means the user has to be asked.
std::optional<std::string> take_scripted_dialog_answer() {
  ScriptedDialogAnswers& answers = scripted_dialog_answers();
  std::lock_guard lock(answers.mutex);
  if (answers.paths.empty()) return std::nullopt;
  std::string path = std::move(answers.paths.front());
  answers.paths.pop_front();
  return path;
}

void add_filters(GtkFileChooser* chooser, Json const& options) {
  if (!options.contains("filters") || !options["filters"].is_array()) {
    return;
  }
  for (Json const& entry : options["filters"]) {
    // A new filter starts with a floating reference that the chooser takes over when it is added,
    // so nothing is released here.
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_of(entry, "name").c_str());
    if (entry.contains("extensions") && entry["extensions"].is_array()) {
      for (Json const& extension : entry["extensions"]) {
        if (extension.is_string()) {
          // Extensions come without their dot: "png" becomes the pattern "*.png".
          gtk_file_filter_add_pattern(filter, ("*." + extension.get<std::string>()).c_str());
        }
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

void on_chooser_response(GtkDialog* dialog, gint response, gpointer data) {
  // The handler takes ownership of the call back, so it may run only once per dialog; destroying
  // the dialog below sees to that.
  std::unique_ptr<DialogCall> call = take_callback_data<DialogCall>(data);
  // Stays null for any response but accept, so a cancelled dialog is answered with null and not
  // with an error.
  Json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    Json paths = Json::array();
    for (GSList* item = files; item != nullptr; item = item->next) {
      paths.push_back(static_cast<char*>(item->data));
    }
    // Frees the names as well as the list; the JSON array already holds copies.
    g_slist_free_full(files, g_free);
    // With multiple, choosing one file gives ["/a"]; without it the answer is the plain string
    // "/a".
    if (call->multiple) {
      answer = paths;
    } else if (!paths.empty()) {
      answer = paths.front();
    }
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  call->reply(std::move(answer));
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogCall> call = take_callback_data<DialogCall>(data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // True for the OK button. Closing the dialog with Escape or its window frame sends another
  // response and gives false.
  call->reply(Json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
}

class DialogPlugin : public GtkPlugin {
 public:
  std::string_view name() const override { return "dialog"; }

  void handle_command(std::string_view command, Json const& args, CommandReply reply) override {
    if (command == "message") {
      // The lambda owns a copy of the arguments because it may run after this call has returned;
      // mutable lets it move the reply onwards.
      app_->run_on_main_thread([this, args, reply = std::move(reply)]() mutable { show_message(args, std::move(reply)); });
    } else if (command == "open" || command == "save") {
      bool save = command == "save";
      // Looked up before any GTK work, so a scripted dialog is answered on the calling thread
      // without a window.
      if (auto scripted = take_scripted_dialog_answer()) {
        // Same shape as on_chooser_response gives: an array only for an open with multiple,
        // otherwise one string.
        reply(!save && flag_of(options_of(args), "multiple") ? Json::array({*scripted}) : Json(*scripted));
        return;
      }
      app_->run_on_main_thread([this, save, options = options_of(args), reply = std::move(reply)]() mutable {
        show_chooser(save, options, std::move(reply));
      });
    } else {
      Plugin::handle_command(command, args, std::move(reply));
    }
  }

 private:
  // Reads its fields from the top level of args. A kind other than "error" or "warning" gets the
  // information icon.
  void show_message(Json const& args, CommandReply reply) {
    std::string kind = text_of(args, "kind", "info");
    GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    // The message is an argument of "%s", so percent signs in it are shown as they are.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s",
                                               text_of(args, "message").c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), text_of(args, "title", product_name_).c_str());
    gpointer call = make_callback_data<DialogCall>(DialogCall{std::move(reply), false});
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), call);
    // Only shows the dialog and returns, leaving the main loop free; on_message_response sends the
    // reply later.
    gtk_widget_show_all(dialog);
  }

  void show_chooser(bool save, Json const& options, CommandReply reply) {
    bool directory = flag_of(options, "directory");
    // Saving takes precedence: with save set, the directory flag has no effect.
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = text_of(options, "title", save ? "保存" : "打开");
    // The button list ends with nullptr, and GTK_RESPONSE_ACCEPT is the one response the handler
    // treats as a choice.
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr, action, "取消", GTK_RESPONSE_CANCEL,
                                                    save ? "保存" : "打开", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    bool multiple = !save && flag_of(options, "multiple");
    gtk_file_chooser_set_select_multiple(chooser, multiple ? TRUE : FALSE);
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    }
    std::string default_path = text_of(options, "defaultPath");
    // Whether a starting folder has been set; it takes the result of the GTK calls, so a refused
    // folder also leads to the home folder below.
    bool placed = false;
    if (!default_path.empty()) {
      // An existing directory is opened as the folder, for saving too, and then no file name is
      // suggested. Otherwise saving to "/home/u/a.txt" splits into the folder "/home/u" and the
      // name "a.txt".
      if (g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR)) {
        placed = gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
      } else if (save) {
        GCharPtr folder(g_path_get_dirname(default_path.c_str()));
        GCharPtr base(g_path_get_basename(default_path.c_str()));
        // For a relative path such as "a.txt" the directory part is just ".", so only the name is
        // used and the home folder becomes the place.
        if (g_path_is_absolute(default_path.c_str())) {
          placed = gtk_file_chooser_set_current_folder(chooser, folder.get());
        }
        gtk_file_chooser_set_current_name(chooser, base.get());
      } else if (g_path_is_absolute(default_path.c_str())) {
        // For opening, the path names a file to select, and the chooser goes to its folder by
        // itself.
        placed = gtk_file_chooser_set_filename(chooser, default_path.c_str());
      }
    }
    // Without a place of its own the chooser would open on "Recent", where no project folder is: the home
    // folder instead.
    if (!placed) {
      gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
    }
    add_filters(chooser, options);
    // The call leaves this function as a raw pointer; from here on the response handler is
    // responsible for it.
    gpointer call = make_callback_data<DialogCall>(DialogCall{std::move(reply), multiple});
    g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), call);
    gtk_widget_show_all(dialog);
  }
};

// ---- clipboard --------------------------------------------------------------------------------------------

Result<GObjectPtr<GdkPixbuf>> pixbuf_from_args(Json const& args) {
  // The image may sit under "image" or be the arguments themselves. An object is then read as raw
  // pixels, an array as the bytes of an encoded file.
  Json const image = args.is_object() && args.contains("image") ? args["image"] : args;
  // One bad element rejects the whole array: -1, 1.5 and 256 all give an empty result.
  auto bytes_of = [](Json const& array) -> std::optional<std::vector<std::uint8_t>> {
    if (!array.is_array()) {
      return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(array.size());
    for (Json const& value : array) {
      if (!value.is_number_unsigned() || value.get<unsigned>() > 255) {
        return std::nullopt;
      }
      bytes.push_back(static_cast<std::uint8_t>(value.get<unsigned>()));
    }
    return bytes;
  };
  if (image.is_object()) {  // raw RGBA with its size
    auto rgba = bytes_of(image.value("rgba", Json()));
    int width = image.value("width", 0);
    int height = image.value("height", 0);
    // Four bytes per pixel: a 2 by 3 image needs exactly 24. The pixbuf reads its rows straight
    // from this data, so a shorter array must not pass. The cast comes first so that the product
    // is formed in size_t and not in int.
    if (!rgba || width <= 0 || height <= 0 || rgba->size() != static_cast<std::size_t>(width) * height * 4) {
      return fail("invalid image");
    }
    // g_bytes_new copies the pixels and the pixbuf keeps its own reference to the copy, so both
    // locals may go at return.
    GObjectPtr<GBytes, g_bytes_unref> data(g_bytes_new(rgba->data(), rgba->size()));
    return GObjectPtr<GdkPixbuf>(
        gdk_pixbuf_new_from_bytes(data.get(), GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4));
  }
  auto encoded = bytes_of(image);  // an encoded file (PNG, JPEG, ...)
  if (!encoded || encoded->empty()) {
    return fail("invalid image");
  }
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  GErrorPtr error;
  // Closing marks the end of the data, so a file that stops too early is reported here; the pixbuf
  // is fetched only afterwards.
  if (!gdk_pixbuf_loader_write(loader.get(), encoded->data(), encoded->size(), error.out()) ||
      !gdk_pixbuf_loader_close(loader.get(), error.out())) {
    return fail(error.message("invalid image"));
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (pixbuf == nullptr) {
    return fail("invalid image");
  }
  // The loader owns its pixbuf and is released on return, so the result needs a reference of its
  // own.
  return GObjectPtr<GdkPixbuf>(GDK_PIXBUF(g_object_ref(pixbuf)));
}

Json rgba_record(GdkPixbuf* pixbuf) {
  // Gives every image four channels, so the copying below has one layout to handle. FALSE means no
  // colour is turned transparent.
  GObjectPtr<GdkPixbuf> with_alpha(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
  int width = gdk_pixbuf_get_width(with_alpha.get());
  int height = gdk_pixbuf_get_height(with_alpha.get());
  int stride = gdk_pixbuf_get_rowstride(with_alpha.get());
  guchar const* pixels = gdk_pixbuf_read_pixels(with_alpha.get());
  std::vector<std::uint8_t> rgba;
  rgba.reserve(static_cast<std::size_t>(width) * height * 4);
  // Rows start stride bytes apart but hold only width * 4 bytes of pixels. Copying row by row
  // leaves out any padding, so the result has the exact size that pixbuf_from_args demands.
  for (int y = 0; y < height; ++y) {
    rgba.insert(rgba.end(), pixels + y * stride, pixels + y * stride + width * 4);
  }
  return Json{{"width", width}, {"height", height}, {"rgba", rgba}};
}

class ClipboardPlugin : public GtkPlugin {
 public:
  std::string_view name() const override { return "clipboard-manager"; }

  void handle_command(std::string_view command, Json const& args, CommandReply reply) override {
    // An owned copy, because the view in command need not last until the main thread runs the
    // lambda.
    std::string const name(command);
    // Unknown commands are turned away first, which is why the last else below can stand for
    // read_image without a test. A new command has to be added both here and in the chain.
    if (name != "read_text" && name != "write_text" && name != "read_image" && name != "write_image" &&
        name != "clear") {
      Plugin::handle_command(command, args, std::move(reply));
      return;
    }
    app_->run_on_main_thread([name, args, reply = std::move(reply)] {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (name == "write_text") {
        std::string text = text_of(args, "text");
        gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
        // Asks for the content to be kept by a clipboard manager, so that it can outlast this
        // program.
        gtk_clipboard_store(clipboard);
        reply(Json(nullptr));
      } else if (name == "clear") {
        gtk_clipboard_clear(clipboard);
        reply(Json(nullptr));
      } else if (name == "write_image") {
        auto pixbuf = pixbuf_from_args(args);
        // Checked before the clipboard is touched: a bad image leaves the old content in place.
        if (!pixbuf) {
          reply(fail(pixbuf.error()));
          return;
        }
        gtk_clipboard_set_image(clipboard, pixbuf->get());
        gtk_clipboard_store(clipboard);
        reply(Json(nullptr));
      } else if (name == "read_text") {
        // The request may complete after this lambda has ended, so a copy of the reply goes along
        // as callback data. GTK takes a plain function pointer, hence a callback without captures
        // that gets everything through data.
        gpointer held = make_callback_data<CommandReply>(reply);
        gtk_clipboard_request_text(
            clipboard,
            [](GtkClipboard*, gchar const* text, gpointer data) {
              std::unique_ptr<CommandReply> call = take_callback_data<CommandReply>(data);
              // Null means there is no text to be had and is answered as an error; an empty text
              // is a normal answer.
              if (text == nullptr) {
                (*call)(fail("the clipboard holds no text"));
              } else {
                (*call)(Json(text));
              }
            },
            held);
      } else {
        // Same hand-over as for text: the callback takes the copy back and its unique_ptr frees it
        // after answering.
        gpointer held = make_callback_data<CommandReply>(reply);
        gtk_clipboard_request_image(
            clipboard,
            [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
              std::unique_ptr<CommandReply> call = take_callback_data<CommandReply>(data);
              if (pixbuf == nullptr) {
                (*call)(fail("the clipboard holds no image"));
              } else {
                (*call)(rgba_record(pixbuf));
              }
            },
            held);
      }
    });
  }
};

}  // namespace

// Paths queue up: two calls answer the next two open or save commands, in that order.
void answer_next_file_dialog_for_testing(std::string path) {
  ScriptedDialogAnswers& answers = scripted_dialog_answers();
  std::lock_guard lock(answers.mutex);
  answers.paths.push_back(std::move(path));
}

// Gives the caller a plugin that is not yet initialised; initialize has to follow before commands
// are sent to it.
std::unique_ptr<Plugin> make_gtk_platform_plugin(PlatformPlugin kind) {
  switch (kind) {
    case PlatformPlugin::Notifications:
      return std::make_unique<NotificationPlugin>();
    case PlatformPlugin::Dialogs:
      return std::make_unique<DialogPlugin>();
    case PlatformPlugin::Clipboard:
      return std::make_unique<ClipboardPlugin>();
  }
  // Reached only for a value outside the cases above.
  return nullptr;
}

}  // namespace orv
