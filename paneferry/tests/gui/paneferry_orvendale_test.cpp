// Our own program's window read through WebKit's accessibility tree: the interface's sidebar buttons are
// elements of the window as paneferry sees it, found by a wait and listed by a look.
#include <gtest/gtest.h>  // before Xlib, whose None and Bool macros it would trip over

#include "helper.h"
#include "x11_desktop.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pf {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] bool const x11_threads_ready = (prepare_x11_threads(), true);

// A child whose standard input and output are pipes to the test, ended by its pid with the test.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, bool piped = false) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (piped) {
      EXPECT_EQ(::pipe(in), 0);
      EXPECT_EQ(::pipe(out), 0);
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      for (int fd : {in[0], in[1], out[0], out[1]}) {
        posix_spawn_file_actions_addclose(&actions, fd);
      }
    }
    std::vector<char*> args;
    for (auto& arg : argv) {
      args.push_back(arg.data());
    }
    args.push_back(nullptr);
    std::vector<char*> env;  // the accessibility bridge stays on: the looks read the tree
    for (char** entry = environ; *entry != nullptr; ++entry) {
      env.push_back(*entry);
    }
    env.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data()), 0) << argv[0];
    posix_spawn_file_actions_destroy(&actions);
    if (piped) {
      ::close(in[0]);
      ::close(out[1]);
      input_ = in[1];
      output_ = out[0];
    }
  }
  ~Child() {
    for (int fd : {input_, output_}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
    if (pid_ <= 0) {
      return;
    }
    ::kill(pid_, SIGTERM);
    auto const deadline = std::chrono::steady_clock::now() + 5s;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

  // Sends a command line and waits for the application to say it was issued.
  bool command(std::string const& line) {
    std::string const text = line + "\n";
    if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return false;
    }
    return read_line("done " + line) == "done " + line;
  }

  std::string read_line(std::string const& prefix, std::chrono::milliseconds timeout = 60s) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto newline = buffer_.find('\n'); newline != std::string::npos; newline = buffer_.find('\n')) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        if (line.starts_with(prefix)) {
          return line;
        }
      }
      auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{output_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
        return {};
      }
      char chunk[1024];
      ssize_t const n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) {
        return {};
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

bool wait_until(std::function<bool()> const& done, std::chrono::milliseconds timeout = 60s) {
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

Json call(HelperContext& context, char const* cmd, Json args) {
  HelperResponse const response = dispatch_helper_request(context, Request{4, "t", cmd, std::move(args)});
  if (!response.ok) {
    return Json{{"error", response.error->message}, {"code", std::string(error_code_name(response.error->code))}};
  }
  return response.result;
}

void collect_buttons(Json const& node, std::set<std::string>& titles) {
  if (node.value("role", "") == "button") {
    titles.insert(node.value("title", ""));
  }
  for (Json const& child : node.value("children", Json::array())) {
    collect_buttons(child, titles);
  }
}

TEST(PaneferryOrvendale, TheSidebarButtonsAreElementsOfTheProgramsWindow) {
  // The program keeps its folders in a home of its own.
  char pattern[] = "/tmp/pf-orvendale-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::filesystem::path const home = pattern;
  for (auto const& [name, folder] : {std::pair{"HOME", "home"}, std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_CACHE_HOME", "cache"},
                                     std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_STATE_HOME", "state"}}) {
    std::filesystem::create_directories(home / folder);
    ::setenv(name, (home / folder).c_str(), 1);
  }

  X11Desktop desktop;
  ASSERT_TRUE(desktop.available());
  HelperContext context(desktop);
  // On a machine loaded many times over, a start of the program has once shown its window without the page's
  // tree ever reaching the accessibility bus; the second start is the test's last chance.
  for (int attempt = 1;; ++attempt) {
    Child program({ORVENDALE_PROGRAM});
    Json root;
    ASSERT_TRUE(wait_until([&] {
      Json const listing = call(context, "listRoots", Json::object());
      for (Json const& r : listing.value("roots", Json::array())) {
        if (r["pid"] == program.pid() && r["kind"] == "window") {
          root = r;
          return true;
        }
      }
      return false;
    }, 120s)) << "the program showed no window";

    // The page's tree arrives once WebKit has loaded and laid out the interface.
    Json found;
    bool const shown = wait_until([&] {
      found = call(context, "uiaWaitFor", {{"windowId", root["windowId"]}, {"role", "button"}, {"text", "对话"}, {"timeoutMs", 5000}});
      return found.value("found", false);
    }, 90s);
    if (!shown && attempt == 1) {
      continue;
    }
    ASSERT_TRUE(shown) << found << " (the program embeds the interface of ui/dist: `(cd ui && npm run build)` before building it)";

    Json const look = call(context, "look", {{"rootRef", root["rootRef"]}});
    ASSERT_TRUE(look.contains("outline")) << look;
    std::set<std::string> buttons;
    collect_buttons(look["outline"], buttons);
    for (char const* label : {"对话", "任务", "历史任务", "目标", "工作区", "账户"}) {
      EXPECT_TRUE(buttons.contains(label)) << label << " among " << Json(buttons);
    }
    EXPECT_TRUE(look.contains("image"));
    break;
  }
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace pf
