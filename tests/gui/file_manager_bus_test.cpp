// The file manager commands against a stand-in org.freedesktop.FileManager1 service on the test's own
// session bus, and the fall-back to xdg-open (a recording script first on PATH) when the service refuses.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell_commands.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// Runs the commands that open or reveal a path against a D-Bus service in the same process, then
// compares the calls that arrived with the expected ones. The service answers on a thread with its
// own GLib main loop while the test thread issues commands; one mutex guards the flags and the
// record they share. The constructor waits until the bus name is owned or has failed, so ready()
// must be asked before the first command. Later the service refuses, and the xdg-open script's
// record is checked too.
constexpr char kIntrospection[] = R"xml(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
    <method name="ShowItems"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
  </interface>
</node>)xml";

// Owns the file manager's name on the session bus and records each call, on a main loop of its own.
class FileManagerService {
 public:
  struct Call {
    std::string method;
    std::vector<std::string> uris;
    std::string startup_id;
    friend bool operator==(Call const&, Call const&) = default;
  };

  FileManagerService() {
    // Started in the body, not in the initializer list: thread_ is declared first, and serve()
    // uses the mutex, condition and flags declared after it.
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return owned_ || failed_; });
  }
  ~FileManagerService() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

  bool ready() {
    std::lock_guard lock(mutex_);
    return owned_;
  }
  void set_refusing(bool refusing) {
    std::lock_guard lock(mutex_);
    refusing_ = refusing;
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void serve() {
    GMainContext* context = g_main_context_new();
    // GLib delivers the name and method callbacks to the context that is the thread's default when
    // they are registered. Without this they would go to the global context, which this thread
    // does not run.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusNodeInfo* node = bus != nullptr ? g_dbus_node_info_new_for_xml(kIntrospection, &error) : nullptr;
    guint registration = 0;
    guint owner = 0;
    if (node != nullptr) {
      static GDBusInterfaceVTable const vtable{&FileManagerService::on_call, nullptr, nullptr, {}};
      // Registered before the name is requested, so a client that finds the name also finds the
      // object behind it. The two null vtable entries are for properties, which the interface does
      // not declare.
      registration = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                                                       nullptr, &error);
      owner = g_bus_own_name_on_connection(bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                           &FileManagerService::on_acquired, &FileManagerService::on_lost, this, nullptr);
    } else {
      std::fprintf(stderr, "no session bus: %s\n", error != nullptr ? error->message : "?");
      std::lock_guard lock(mutex_);
      // Ends the constructor's wait; owned_ stays false, so ready() answers false and the test
      // stops there.
      failed_ = true;
      changed_.notify_all();
    }
    g_main_loop_run(loop_);
    if (owner != 0) g_bus_unown_name(owner);
    if (registration != 0) g_dbus_connection_unregister_object(bus, registration);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (bus != nullptr) g_object_unref(bus);
    if (error != nullptr) g_error_free(error);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void on_acquired(GDBusConnection*, char const*, gpointer data) {
    auto* self = static_cast<FileManagerService*>(data);
    std::lock_guard lock(self->mutex_);
    self->owned_ = true;
    self->changed_.notify_all();
  }
  // GLib also calls this when the name could not be acquired at all, which then ends the
  // constructor's wait.
  static void on_lost(GDBusConnection*, char const*, gpointer data) {
    auto* self = static_cast<FileManagerService*>(data);
    std::lock_guard lock(self->mutex_);
    self->failed_ = true;
    self->changed_.notify_all();
  }

  static void on_call(GDBusConnection*, char const*, char const*, char const*, char const* method, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FileManagerService*>(data);
    Call call{method, {}, {}};
    GVariantIter* uris = nullptr;
    char const* startup_id = nullptr;
    // "as" yields an iterator that must be freed here; "&s" yields a pointer into `parameters`, so
    // the text is copied into the call below.
    g_variant_get(parameters, "(as&s)", &uris, &startup_id);
    char* uri = nullptr;
    while (g_variant_iter_next(uris, "s", &uri)) {
      call.uris.emplace_back(uri);
      g_free(uri);
    }
    g_variant_iter_free(uris);
    call.startup_id = startup_id;
    bool refusing = false;
    {
      std::lock_guard lock(self->mutex_);
      // Recorded before the answer goes out, refused or not, so the record already holds a call
      // when its sender gets the reply.
      self->calls_.push_back(std::move(call));
      refusing = self->refusing_;
    }
    if (refusing) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "refused");
    } else {
      // A null value sends an empty reply, which fits methods without out arguments.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool owned_ = false;
  bool failed_ = false;
  bool refusing_ = false;
  std::vector<Call> calls_;
};

std::string read_text(fs::path const& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FileManagerBus, FoldersAndItemsReachTheFileManagerAndARefusalFallsBackToTheOpener) {
  testing::TempDir temp;
  fs::path const root = fs::canonical(temp.path());
  fs::path const folder = root / "项目 it's";
  fs::create_directories(folder);
  fs::path const file = temp.write("项目 it's/a%b.txt", "x");

  // A stand-in xdg-open: records its arguments and exits with the code in a file.
  fs::path const bin = root / "bin";
  fs::path const opened = root / "opened";
  fs::path const exit_code = root / "exit-code";
  std::ofstream(exit_code) << "0";
  // The script reads its exit code at each run, so the test can change it between commands. It
  // appends one line per argument, which keeps the runs in order.
  temp.write(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened.string() + "'\nexit $(cat '" + exit_code.string() + "')\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);

  FileManagerService service;
  ASSERT_TRUE(service.ready());
  DesktopLauncher& launcher = *system_desktop_launcher();

  EXPECT_TRUE(open_folder_in_explorer(launcher, folder.string()));
  EXPECT_TRUE(open_folder_in_explorer(launcher, file.string()));
  EXPECT_TRUE(reveal_in_explorer(launcher, folder.string()));
  // Each of the two Chinese characters becomes three escaped UTF-8 bytes, the space %20 and the
  // quote %27.
  std::string const folder_uri = "file://" + root.string() + "/%E9%A1%B9%E7%9B%AE%20it%27s";
  // A folder is opened with ShowFolders, but a file given to the same command is shown as an item.
  // Revealing uses ShowItems even for a folder.
  EXPECT_EQ(service.calls(), (std::vector<FileManagerService::Call>{
                                 {"ShowFolders", {folder_uri}, ""},
                                 {"ShowItems", {folder_uri + "/a%25b.txt"}, ""},
                                 {"ShowItems", {folder_uri}, ""},
                             }));
  EXPECT_FALSE(fs::exists(opened));

  service.set_refusing(true);
  // After the refusal xdg-open gets the file's folder, not the file, and its exit code 0 counts as
  // success.
  EXPECT_TRUE(reveal_in_explorer(launcher, file.string()));
  std::ofstream(exit_code) << "3";
  // With the bus refusing and the opener exiting with 3, the command reports failure.
  EXPECT_EQ(open_folder_in_explorer(launcher, folder.string()), Status(fail("无法打开文件夹")));
  EXPECT_EQ(read_text(opened), folder.string() + "\n" + folder.string() + "\n");
  // Three accepted calls and two refused ones: the second command tried the bus again despite the
  // earlier refusal.
  EXPECT_EQ(service.calls().size(), 5u);
}

}  // namespace
}  // namespace orv
