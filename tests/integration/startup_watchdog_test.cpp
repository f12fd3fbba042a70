// The start-up watchdog against a real second process that holds the single-instance socket and never
// answers a hand-over.
#include "shell/startup_watchdog.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "context/app_context.h"
#include "host/single_instance.h"
#include "tests/support/startup_diagnostics_sandbox.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// A process that listens on `<runtime dir>/<bundle id>-siw` and never accepts: a hung first instance.
class SocketHolder {
 public:
  // Returns once the child has reported over the pipe, so a test can connect straight away without
  // polling. The backlog sets how many unaccepted connections the kernel queues.
  explicit SocketHolder(fs::path const& socket_path, int backlog = 128) {
    int ready[2];
    if (::pipe(ready) != 0) {
      throw std::runtime_error("pipe");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
      // Bind creates the socket file and listen lets connections queue; the child reports '1' only
      // if both worked.
      bool listening = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::listen(fd, backlog) == 0;
      char answer = listening ? '1' : '0';
      (void)!::write(ready[1], &answer, 1);
      // The child must never leave this loop, or it would return into the test body and run the
      // rest of the tests a second time. A handled signal ends pause, hence the loop.
      while (true) {
        ::pause();
      }
    }
    ::close(ready[1]);
    // The parent has closed its own write end, so a child that dies early ends the read with no
    // data and the '0' stands for not listening.
    char answer = '0';
    (void)!::read(ready[0], &answer, 1);
    ::close(ready[0]);
    listening_ = answer == '1';
  }
  // Once this returns the child is dead and reaped, but nothing unlinks the socket path; the last
  // test relies on that leftover file.
  ~SocketHolder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  pid_t pid() const { return pid_; }
  bool listening() const { return listening_; }

 private:
  pid_t pid_ = -1;
  bool listening_ = false;
};

class StartupWatchdogWithOtherInstance : public ::testing::Test {
 protected:
  // Points the runtime directory into the sandbox, so the holder and the lookup under test meet
  // there and a real running instance is not involved.
  void SetUp() override {
    runtime_dir_ = sandbox.root() / "runtime";
    fs::create_directories(runtime_dir_);
    if (char const* old = std::getenv("XDG_RUNTIME_DIR")) {
      old_runtime_dir_ = old;
    }
    ::setenv("XDG_RUNTIME_DIR", runtime_dir_.c_str(), 1);
  }
  void TearDown() override {
    // An empty optional means the variable was not set before, which is restored by unsetting it,
    // not by setting it to an empty string.
    if (old_runtime_dir_) {
      ::setenv("XDG_RUNTIME_DIR", old_runtime_dir_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

  // Has to be the same path the lookup builds from the bundle identifier, or the holder would go
  // unnoticed.
  fs::path socket_path() const { return runtime_dir_ / (std::string(kBundleIdentifier) + "-siw"); }

  testing::StartupDiagnosticsSandbox sandbox;
  // Sleeping on it returns at once and only adds to its time, so the watchdog's waits cost no real
  // time.
  testing::FakeClock clock;
  fs::path runtime_dir_;
  std::optional<std::string> old_runtime_dir_;
};

TEST_F(StartupWatchdogWithOtherInstance, AHungInstanceGetsTheFatalBoxAndTheStartEndsWith1) {
  SocketHolder holder(socket_path());
  ASSERT_TRUE(holder.listening());

  std::optional<int> exit_code;
  StartupWatchdogOptions options;
  options.clock = &clock;
  options.main_window_created = [] { return false; };
  // Records the code and returns instead of ending the test process; an optional tells "never
  // called" from any exit code.
  options.exit_process = [&](int code) { exit_code = code; };
  startup_watchdog(options);  // the socket is asked the real way

  EXPECT_EQ(exit_code, 1);
  ASSERT_EQ(sandbox.boxes().size(), 1u);
  // The number must be that of the forked child, which shows that the process behind the socket
  // was identified.
  EXPECT_NE(sandbox.boxes()[0].message.find("（PID " + std::to_string(holder.pid()) + "）"), std::string::npos)
      << sandbox.boxes()[0].message;
  EXPECT_NE(sandbox.log_text().find("[fatal] Orvendale 已在运行但没有响应："), std::string::npos);
  EXPECT_EQ(clock.total_slept(), std::chrono::seconds(20));
}

TEST_F(StartupWatchdogWithOtherInstance, AFullQueueOfTheHungInstanceNeverHoldsTheWatchdogUp) {
  // With a backlog of 0, the one connection made below is enough to fill the queue.
  SocketHolder holder(socket_path(), 0);
  ASSERT_TRUE(holder.listening());
  // Earlier starts that were never accepted fill the queue.
  int earlier = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path().c_str());
  // Succeeds although nobody accepts, since the kernel completes the connection as soon as it is
  // queued.
  ASSERT_EQ(::connect(earlier, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  OtherInstance other = find_other_instance_pid(kBundleIdentifier);  // returns at once
  EXPECT_FALSE(other.found);
  ::close(earlier);
}

TEST_F(StartupWatchdogWithOtherInstance, ASocketNobodyListensOnIsNoOtherInstance) {
  {
    SocketHolder holder(socket_path());
    ASSERT_TRUE(holder.listening());
  }  // the holder is gone; its socket file stays behind
  // Makes sure the case is a dead socket file and not a missing one.
  ASSERT_TRUE(fs::exists(socket_path()));

  std::optional<int> exit_code;
  StartupWatchdogOptions options;
  options.clock = &clock;
  options.main_window_created = [] { return false; };
  options.exit_process = [&](int code) { exit_code = code; };
  startup_watchdog(options);

  // No exit and no box here: with no live instance to blame, the missing main window is only
  // logged.
  EXPECT_EQ(exit_code, std::nullopt);
  EXPECT_TRUE(sandbox.boxes().empty());
  EXPECT_NE(sandbox.log_text().find("主窗口在 60 秒内仍未创建"), std::string::npos);
}

}  // namespace
}  // namespace orv
