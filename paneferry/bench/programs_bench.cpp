// The helper program's element reads of everyday programs, timed through its line protocol as the
// computer-use extension sees them: `look` without image and `uiaWaitFor` with `timeoutMs` 100 for a text
// nothing shows, on mousepad (GTK 3), gnome-calculator (GTK 4) and a Chromium page of 240 buttons (the record
// limit's 200 records). Run by hand under an X server with a session bus:
//   sh paneferry/tests/gui/private-session.sh sh tests/with-xvfb.sh build/dev/paneferry/tests/bench_paneferry_programs [OTHER]
// With OTHER (another build of the helper, a baseline), both helpers run side by side and their rounds
// alternate, so that the two are timed under the same load, and their last looks' outlines are compared. Each
// look's CPU time (the helper's threads, the program's main thread) is summed from the scheduler's account.
#include "test_paths.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Process {
 public:
  explicit Process(std::vector<std::string> argv, bool piped = false) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (piped) {
      (void)::pipe2(in, O_CLOEXEC);
      (void)::pipe2(out, O_CLOEXEC);
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (!piped) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& arg : argv) {
      args.push_back(arg.data());
    }
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (piped) {
      ::close(in[0]);
      ::close(out[1]);
      input_ = in[1];
      output_ = out[0];
    }
  }
  ~Process() {
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      auto const deadline = Clock::now() + 5s;
      while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
    }
  }
  pid_t pid() const { return pid_; }

  // One request and its answer (null when none came within the time).
  Json call(std::string const& cmd, Json args) {
    std::string const id = "b" + std::to_string(++next_);
    std::string const line = Json{{"protocolVersion", 4}, {"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump() + "\n";
    if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return nullptr;
    }
    auto const deadline = Clock::now() + 60s;
    for (;;) {
      for (auto newline = buffer_.find('\n'); newline != std::string::npos; newline = buffer_.find('\n')) {
        Json const response = Json::parse(buffer_.substr(0, newline), nullptr, false);
        buffer_.erase(0, newline + 1);
        if (response.is_object() && response.value("id", "") == id) {
          return response.value("ok", false) ? response["result"] : response["error"];
        }
      }
      auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd fd{output_, POLLIN, 0};
      char chunk[65536];
      if (left <= 0 || ::poll(&fd, 1, static_cast<int>(left)) <= 0) {
        return nullptr;
      }
      ssize_t const n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) {
        return nullptr;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int next_ = 0;
  std::string buffer_;
};

bool wait_for(std::function<bool()> const& done, std::chrono::seconds timeout) {
  auto const deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(200ms);
  }
  return done();
}

std::size_t node_count(Json const& node) {
  std::size_t count = 1;
  for (Json const& child : node.value("children", Json::array())) {
    count += node_count(child);
  }
  return count;
}

// The outline's records in pre-order, one line each (the record without its children).
void flatten(Json const& node, std::vector<std::string>& into) {
  Json record = node;
  record.erase("children");
  // A reference names the look it came from ("win:look_48:@e1"), which each helper counts for itself.
  into.push_back(std::regex_replace(record.dump(), std::regex("look_[0-9]+:"), "look:"));
  for (Json const& child : node.value("children", Json::array())) {
    flatten(child, into);
  }
}

// CPU time in ms of the process's main thread (`whole`: of all its threads), from the scheduler's own
// account (nanoseconds); 0 where it cannot be read.
double cpu_ms(pid_t pid, bool whole) {
  auto const read = [](std::filesystem::path const& file) {
    std::ifstream in(file);
    double ns = 0;
    in >> ns;
    return ns / 1e6;
  };
  std::filesystem::path const proc = fmt::format("/proc/{}", pid);
  if (!whole) {
    return read(proc / "schedstat");
  }
  double total = 0;
  std::error_code ignored;
  for (auto const& task : std::filesystem::directory_iterator(proc / "task", ignored)) {
    total += read(task.path() / "schedstat");
  }
  return total;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

struct Timed {
  char const* label;
  Process* helper;
  Json root;
  Json look;
  std::vector<double> looks;
  std::vector<double> waits;
  double helper_cpu = 0;   // over its looks: the helper's threads
  double program_cpu = 0;  // and the program's main thread, which answers the AT-SPI calls
};

void measure(std::vector<Timed> helpers, char const* name, pid_t pid, std::string const& expect) {
  for (Timed& timed : helpers) {
    bool const ready = wait_for([&] {
      for (Json const& r : timed.helper->call("listRoots", Json::object()).value("roots", Json::array())) {
        if (r.value("pid", 0) == pid) {
          timed.root = r;
        }
      }
      if (timed.root.is_null()) {
        return false;
      }
      timed.look = timed.helper->call("look", {{"rootRef", timed.root["rootRef"]}, {"includeImage", false}});
      return timed.look.is_object() && timed.look.contains("outline") && timed.look["outline"].dump().find(expect) != std::string::npos;
    }, 180s);
    if (!ready) {
      fmt::print("{} ({}): not ready\n", name, timed.label);
      return;
    }
  }
  constexpr int kRounds = 15;
  for (int i = 0; i < kRounds; ++i) {
    for (Timed& timed : helpers) {
      double const helper_before = cpu_ms(timed.helper->pid(), true);
      double const program_before = cpu_ms(pid, false);
      auto const start = Clock::now();
      timed.look = timed.helper->call("look", {{"rootRef", timed.root["rootRef"]}, {"includeImage", false}});
      timed.looks.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      timed.helper_cpu += cpu_ms(timed.helper->pid(), true) - helper_before;
      timed.program_cpu += cpu_ms(pid, false) - program_before;
      auto const wait_start = Clock::now();
      (void)timed.helper->call("uiaWaitFor", {{"windowId", timed.root["windowId"]}, {"text", "nothing shows this text"}, {"timeoutMs", 100}});
      timed.waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - wait_start).count());
    }
  }
  for (Timed const& timed : helpers) {
    fmt::print("{} ({}): {} records; look without image median {:.0f} ms, p90 {:.0f} ms; uiaWaitFor 100 ms median {:.0f} ms, p90 {:.0f} ms\n",
               name, timed.label, node_count(timed.look["outline"]) - 1, percentile(timed.looks, 0.5), percentile(timed.looks, 0.9),
               percentile(timed.waits, 0.5), percentile(timed.waits, 0.9));
    fmt::print("{} ({}): CPU a look: helper {:.0f} ms, program's main thread {:.0f} ms\n", name, timed.label,
               timed.helper_cpu / static_cast<double>(kRounds), timed.program_cpu / static_cast<double>(kRounds));
  }
  // The builds compared must answer the same records: the last looks' outlines, record by record.
  if (helpers.size() == 2) {
    std::vector<std::string> one;
    std::vector<std::string> two;
    flatten(helpers[0].look.value("outline", Json::object()), one);
    flatten(helpers[1].look.value("outline", Json::object()), two);
    auto const [left, right] = std::ranges::mismatch(one, two);
    if (left == one.end() && right == two.end()) {
      fmt::print("{}: outlines identical ({} records)\n", name, one.size() - 1);
    } else {
      fmt::print("{}: outlines differ at record {}: {} vs {}\n", name, left - one.begin(), left != one.end() ? *left : "(none)",
                 right != two.end() ? *right : "(none)");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/pf-bench-XXXXXX";
  std::filesystem::path const home = ::mkdtemp(pattern);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("GTK_USE_PORTAL", "0", 1);
  Process openbox({"openbox", "--sm-disable"});
  std::this_thread::sleep_for(1s);
  Process helper({PANEFERRY_PROGRAM}, true);
  fmt::print("diagnostics: {}\n", helper.call("diagnostics", Json::object()).dump());
  std::optional<Process> other;
  std::vector<Timed> helpers{Timed{.label = "this build", .helper = &helper}};
  if (argc > 1) {
    other.emplace(std::vector<std::string>{argv[1]}, true);
    helpers.push_back(Timed{.label = argv[1], .helper = &*other});
  }
  {
    Process mousepad({"mousepad"});
    measure(helpers, "mousepad", mousepad.pid(), "\"edit\"");
  }
  {
    Process calculator({"gnome-calculator"});
    measure(helpers, "gnome-calculator", calculator.pid(), "\"= =\"");
  }
  {
    std::string page = "<!doctype html><title>Bench Page</title>";
    for (int i = 0; i < 240; ++i) {
      page += fmt::format("<button>Button {}</button>", i);
    }
    std::ofstream(home / "page.html") << page;
    std::vector<std::string> argv = {"chromium", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                     "--password-store=basic", "--user-data-dir=" + (home / "profile").string()};
    if (::geteuid() == 0) {
      argv.emplace_back("--no-sandbox");
    }
    argv.push_back("file://" + (home / "page.html").string());
    Process browser(argv);
    measure(helpers, "chromium (240 buttons)", browser.pid(), "Button 1");
  }
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return 0;
}
