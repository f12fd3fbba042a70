// The programs the gui tests start (the test application, a window manager, a browser, our own program): a
// child process ended by its pid when its test ends, optionally talking to the test over pipes.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pf::testing_support {

// Polls `done` every `every` until it holds or `timeout` has passed, then asks once more. The default is
// generous: the machines these run on can be loaded many times over.
inline bool wait_until(std::function<bool()> const& done, std::chrono::milliseconds timeout = std::chrono::seconds(60),
                       std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(every);
  }
  return done();
}

struct ChildOptions {
  // Entries put before the test's own environment, so they win ("NO_AT_BRIDGE=1" keeps a GTK program off
  // the accessibility bus).
  std::vector<std::string> env = {};
  // Standard input and output are pipes to the test (`command`, `read_line`); otherwise standard input is
  // the test's and standard output goes nowhere.
  bool piped = false;
};

class Child {
 public:
  explicit Child(std::vector<std::string> argv, ChildOptions options = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (options.piped) {
      EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
      EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    for (auto& arg : argv) {
      args.push_back(arg.data());
    }
    args.push_back(nullptr);
    std::vector<char*> env;
    for (auto& entry : options.env) {
      env.push_back(entry.data());
    }
    for (char** entry = environ; *entry != nullptr; ++entry) {
      env.push_back(*entry);
    }
    env.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data()), 0) << argv[0];
    posix_spawn_file_actions_destroy(&actions);
    if (options.piped) {
      ::close(in[0]);
      ::close(out[1]);
      input_ = in[1];
      output_ = out[0];
    }
  }
  Child(Child const&) = delete;
  Child& operator=(Child const&) = delete;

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
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  pid_t pid() const { return pid_; }

  // True once the child has ended; it is then reaped, and its pid, free for another process, is forgotten.
  bool exited() {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
    }
    return pid_ <= 0;
  }

  // Writes one line to the child's standard input.
  bool send(std::string const& line) {
    std::string const text = line + "\n";
    return input_ >= 0 && ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // Sends a command line and waits for the application to say it was issued ("done LINE").
  bool command(std::string const& line) {
    std::string const text = line + "\n";
    if (input_ < 0 || ::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return false;
    }
    return read_line("done " + line) == "done " + line;
  }

  // The next line that starts with `prefix`, skipping others; empty when none comes in time.
  std::string read_line(std::string const& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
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
      if (output_ < 0 || left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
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

}  // namespace pf::testing_support
