#include "shell/shell_commands.h"

#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/headless_app.h"
#include "dispatch/command_dispatcher.h"
#include "shell/command_registration.h"
#include "support/os_error.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records every argv and answers from a script: for `run`, an exit code or a start failure per call (exit
// code 0 once the script is used up); for `start_detached`, success unless told otherwise.
class FakeLauncher final : public DesktopLauncher {
 public:
  Result<ExitStatus> run(std::vector<std::string> const& argv, std::chrono::milliseconds wait_limit) override {
    runs.push_back(argv);
    limits.push_back(wait_limit);
    if (run_results.empty()) {
      return ExitStatus{.code = 0, .signal = std::nullopt};
    }
    auto result = std::move(run_results.front());
    run_results.pop_front();
    return result;
  }
  Status start_detached(std::vector<std::string> const& argv) override {
    starts.push_back(argv);
    return start_result;
  }

  std::deque<Result<ExitStatus>> run_results;
  Status start_result = ok();
  std::vector<std::vector<std::string>> runs;
  std::vector<std::chrono::milliseconds> limits;
  std::vector<std::vector<std::string>> starts;
};

Result<ExitStatus> exits(int code) { return ExitStatus{.code = code, .signal = std::nullopt}; }

std::vector<std::string> bus_call(std::string_view method, std::string_view uri) {
  return {"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path", "/org/freedesktop/FileManager1",
          "--method", fmt::format("org.freedesktop.FileManager1.{}", method), "--timeout", "10", fmt::format("['{}']", uri), "''"};
}

// Runs commands the way the interface calls them, through the dispatcher on a headless application.
class ShellCommandsTest : public ::testing::Test {
 protected:
  ShellCommandsTest() : dispatcher_(app, make_options()) {
    folder = fs::canonical(temp.path()) / "my docs";
    fs::create_directories(folder);
    file = folder / "notes 100%.txt";
    std::ofstream(file) << "x";
  }

  DispatcherOptions make_options() {
    DispatcherOptions options;
    app.state().manage(std::make_shared<ShellCommandServices>(ShellCommandServices{.launcher = launcher, .clock = &clock}));
    register_all_commands(options.handlers);
    options.executor = [](std::function<void()> task) { task(); };
    return options;
  }

  Result<Json> call(std::string name, Json args) {
    std::optional<Result<Json>> answer;
    dispatcher_.handle(CommandRequest{std::move(name), std::move(args), "main", "app://localhost"},
                       [&](Result<Json> result) { answer = std::move(result); });
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(fail("no answer"));
  }

  std::string file_uri_of(fs::path const& path) {
    std::string uri = "file://" + path.string();
    for (auto [from, to] : {std::pair{" ", "%20"}, std::pair{"%.", "%25."}}) {
      for (auto at = uri.find(from); at != std::string::npos; at = uri.find(from, at + 3)) {
        uri.replace(at, std::string_view(from).size(), to);
      }
    }
    return uri;
  }

  testing::TempDir temp;
  fs::path folder;
  fs::path file;
  HeadlessApp app;
  testing::FakeClock clock;
  std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();

 private:
  CommandDispatcher dispatcher_;
};

TEST_F(ShellCommandsTest, ThemeFollowsTheLastCallAndABadArgumentLeavesItAlone) {
  // The theme is set on the main thread after the answer.
  auto main_thread_done = [&] { return app.finish_main_thread_work(std::chrono::steady_clock::now() + 10s); };
  EXPECT_EQ(call("sync_app_appearance", {{"dark", true}}), Json(nullptr));
  ASSERT_TRUE(main_thread_done());
  EXPECT_EQ(app.dark_theme(), true);
  EXPECT_EQ(call("sync_app_appearance", {{"dark", false}}), Json(nullptr));
  ASSERT_TRUE(main_thread_done());
  EXPECT_EQ(app.dark_theme(), false);

  EXPECT_EQ(call("sync_app_appearance", {{"dark", "true"}}).error(),
            "invalid args `dark` for command `sync_app_appearance`: invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(call("sync_app_appearance", Json::object()).error(),
            "invalid args `dark` for command `sync_app_appearance`: command sync_app_appearance missing required key dark");
  ASSERT_TRUE(main_thread_done());
  EXPECT_EQ(app.dark_theme(), false);
}

TEST_F(ShellCommandsTest, TaskWindowIsLabelledByTheClockAndLoadsTheEncodedThread) {
  clock.set_now(std::chrono::system_clock::time_point(1'700'000'000'123'456'789ns));
  EXPECT_EQ(call("open_task_window", {{"threadId", "a b/c"}}), Json(nullptr));

  auto window = app.window("task-1700000000123");
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->url, "index.html?thread=a+b%2Fc");
  EXPECT_EQ(window->title, "Orvendale");
  EXPECT_EQ(std::pair(window->width, window->height), std::pair(1180, 720));
  EXPECT_EQ(std::pair(window->min_width, window->min_height), std::pair(std::optional(1024), std::optional(650)));
  EXPECT_TRUE(window->center);
  EXPECT_TRUE(window->resizable);
  EXPECT_FALSE(window->transparent);
  EXPECT_FALSE(window->remote_content);

  // The same millisecond gives the same label, which the host refuses.
  auto again = call("open_task_window", {{"threadId", "other"}});
  EXPECT_EQ(again.error(), "a window with the label `task-1700000000123` already exists");
  EXPECT_EQ(app.window("task-1700000000123")->url, "index.html?thread=a+b%2Fc");

  clock.advance(1ms);
  EXPECT_EQ(call("open_task_window", {{"threadId", "a b/c"}}), Json(nullptr));
  EXPECT_TRUE(app.has_window("task-1700000000124"));
}

TEST(TaskWindow, LabelAndAddress) {
  using std::chrono::system_clock;
  EXPECT_EQ(task_window_label(system_clock::time_point(5'999'999ns)), "task-5");
  EXPECT_EQ(task_window_label(system_clock::time_point(-5s)), "task-0");

  struct Case {
    std::string id;
    std::string address;
  };
  Case const cases[] = {
      {"", "index.html?thread="},
      {"thread_1-a.b*", "index.html?thread=thread_1-a.b*"},
      {" a+b&c=d~!'()", "index.html?thread=+a%2Bb%26c%3Dd%7E%21%27%28%29"},
      {"线程", "index.html?thread=%E7%BA%BF%E7%A8%8B"},
      {"%2F\n", "index.html?thread=%252F%0A"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(task_window_address(c.id), c.address) << c.id;
  }
}

TEST_F(ShellCommandsTest, FolderIsShownAndAFileIsShownSelected) {
  EXPECT_EQ(call("open_in_file_manager", {{"path", folder.string()}}), Json(nullptr));
  EXPECT_EQ(call("open_in_file_manager", {{"path", file.string()}}), Json(nullptr));
  // A folder revealed is shown selected in its parent.
  EXPECT_EQ(call("reveal_in_finder", {{"path", folder.string() + "/."}}), Json(nullptr));

  EXPECT_EQ(launcher->runs, (std::vector<std::vector<std::string>>{bus_call("ShowFolders", file_uri_of(folder)),
                                                                     bus_call("ShowItems", file_uri_of(file)),
                                                                     bus_call("ShowItems", file_uri_of(folder))}));
  EXPECT_EQ(launcher->limits.front(), kFileManagerWaitLimit);
}

TEST_F(ShellCommandsTest, RelativeAndLinkedPathsAreCanonical) {
  fs::create_directory_symlink(folder, temp.path() / "link");
  auto previous = fs::current_path();
  fs::current_path(temp.path());
  auto answer = call("open_in_file_manager", {{"path", "link/../link/notes 100%.txt"}});
  fs::current_path(previous);
  EXPECT_EQ(answer, Json(nullptr));
  ASSERT_EQ(launcher->runs.size(), 1u);
  EXPECT_EQ(launcher->runs[0], bus_call("ShowItems", file_uri_of(file)));
}

TEST_F(ShellCommandsTest, MissingPathNamesTheSystemError) {
  std::string const expected = "路径不存在：" + os_error_text(ENOENT);
  EXPECT_EQ(call("open_in_file_manager", {{"path", (folder / "gone").string()}}).error(), expected);
  EXPECT_EQ(call("reveal_in_finder", {{"path", ""}}).error(), expected);
  EXPECT_EQ(call("reveal_in_finder", {{"path", (file / "below").string()}}).error(), "路径不存在：" + os_error_text(ENOTDIR));
  EXPECT_TRUE(launcher->runs.empty());
}

// Without an answer from the file manager the folder goes to xdg-open, whose exit status decides.
TEST_F(ShellCommandsTest, FallbackToTheOpenerAndTheMappingOfItsResults) {
  struct Case {
    std::string command;
    fs::path path;
    Result<ExitStatus> bus;
    Result<ExitStatus> opener;  // unused when the bus answered
    Result<Json> answer;
    fs::path opened;  // empty: the opener is not run
  };
  Result<Json> const done = Json(nullptr);
  Result<ExitStatus> const no_program = fail(os_error_text(ENOENT));
  Result<ExitStatus> const killed = ExitStatus{.code = std::nullopt, .signal = 9};
  Case const cases[] = {
      {"open_in_file_manager", folder, exits(0), exits(9), done, {}},
      {"open_in_file_manager", folder, exits(1), exits(0), done, folder},
      {"open_in_file_manager", folder, no_program, exits(0), done, folder},
      {"open_in_file_manager", file, exits(1), exits(0), done, folder},
      {"open_in_file_manager", folder, exits(1), exits(3), fail("无法打开文件夹"), folder},
      {"open_in_file_manager", file, killed, killed, fail("无法打开文件夹"), folder},
      {"open_in_file_manager", folder, exits(1), no_program, fail(os_error_text(ENOENT)), folder},
      {"reveal_in_finder", file, exits(0), exits(9), done, {}},
      {"reveal_in_finder", folder, exits(1), exits(0), done, folder.parent_path()},
      {"reveal_in_finder", file, exits(1), exits(4), fail("无法在文件管理器中显示该目录"), folder},
      {"reveal_in_finder", file, no_program, no_program, fail(os_error_text(ENOENT)), folder},
      {"reveal_in_finder", "/", exits(1), exits(0), done, "/"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.command + " " + c.path.string());
    launcher->runs.clear();
    launcher->limits.clear();
    launcher->run_results = {c.bus, c.opener};
    EXPECT_EQ(call(c.command, {{"path", c.path.string()}}), c.answer);
    if (c.opened.empty()) {
      EXPECT_EQ(launcher->runs.size(), 1u);
    } else {
      ASSERT_EQ(launcher->runs.size(), 2u);
      EXPECT_EQ(launcher->runs[1], (std::vector<std::string>{"xdg-open", c.opened.string()}));
      EXPECT_EQ(launcher->limits[1], kOpenerWaitLimit);
    }
  }
}

TEST_F(ShellCommandsTest, LinkAcceptanceAndTheSerialisedUrl) {
  std::string const refused = "只允许打开不含凭据的 HTTP 或 HTTPS 链接";
  std::string const invalid = "链接格式无效";
  std::string const base = "https://example.com/";
  std::string const at_limit = base + std::string(4096 - base.size(), 'a');
  struct Case {
    std::string url;
    std::string outcome;  // the URL handed to xdg-open, or the refusal
  };
  Case const cases[] = {
      {"https://example.com", "https://example.com/"},
      {" \t\u3000https://example.com/a b?q=1#f\n ", "https://example.com/a%20b?q=1#f"},
      {"HTTP://EXAMPLE.com:80/", "http://example.com/"},
      {"http://例子.测试/路径", "http://xn--fsqu00a.xn--0zwm56d/%E8%B7%AF%E5%BE%84"},
      {at_limit, at_limit},
      {"  " + at_limit + "  ", at_limit},
      {at_limit + "a", refused},
      {"https://user@example.com/", refused},
      {"https://user:secret@example.com/", refused},
      {"https://:secret@example.com/", refused},
      {"mailto:someone@example.com", refused},
      {"file:///etc/passwd", refused},
      {"ftp://example.com/file", refused},
      {"javascript:alert(1)", refused},
      {"example.com", invalid},
      {"", invalid},
      {"   ", invalid},
      {"https://", invalid},
      {"http://exa mple.com/", invalid},
      {std::string(5000, 'a'), invalid},
  };
  for (auto const& c : cases) {
    launcher->starts.clear();
    auto answer = call("open_external_url", {{"url", c.url}});
    if (c.outcome == refused || c.outcome == invalid) {
      EXPECT_EQ(answer, Result<Json>(fail(c.outcome))) << c.url;
      EXPECT_TRUE(launcher->starts.empty()) << c.url;
    } else {
      EXPECT_EQ(answer, Json(nullptr)) << c.url;
      EXPECT_EQ(launcher->starts, (std::vector<std::vector<std::string>>{{"xdg-open", c.outcome}})) << c.url;
    }
  }
}

TEST_F(ShellCommandsTest, LinkHandlerThatCannotStart) {
  launcher->start_result = fail(os_error_text(ENOENT));
  EXPECT_EQ(call("open_external_url", {{"url", "https://example.com"}}).error(), "无法调用系统浏览器");
}

}  // namespace
}  // namespace orv
