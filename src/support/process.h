#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/files.h"
#include "support/result.h"

namespace orv {

using Environment = std::map<std::string, std::string>;

// The current process's environment as a map.
Environment current_environment();

enum class StdioMode { Pipe, Null, Inherit };

struct SpawnOptions {
  // Run as given, never through a shell; a name without "/" is looked up in PATH (the given environment's).
  std::filesystem::path executable{};
  std::vector<std::string> arguments{};         // without argv[0]
  std::optional<Environment> environment{};     // the whole environment; empty optional = inherit
  std::optional<std::filesystem::path> working_directory{};
  StdioMode stdin_mode = StdioMode::Pipe;
  StdioMode stdout_mode = StdioMode::Pipe;
  StdioMode stderr_mode = StdioMode::Pipe;
  bool new_process_group = true;                // the child leads its own group
  bool die_with_parent = true;                  // PR_SET_PDEATHSIG(SIGKILL)
  // RLIMIT_AS of the child (soft and hard), inherited by whatever it starts: an allocation past it fails
  // instead of the machine's memory filling up. Empty: inherited.
  std::optional<std::uint64_t> address_space_bytes{};
};

struct ExitStatus {
  std::optional<int> code;    // exit code, when it exited
  std::optional<int> signal;  // terminating signal, when it was killed
  bool success() const { return code && *code == 0; }
};

// Owns one child process. Killing on destruction is the owner's choice (kill_on_drop); without it a child
// still running at destruction keeps running and is not reaped.
class Child {
 public:
  // Fails with "<executable>: <OS error text>" when the program cannot be started.
  static Result<Child> spawn(SpawnOptions const& options);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(Child const&) = delete;
  Child& operator=(Child const&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The pipe ends; invalid when not piped or already taken.
  UniqueFd take_stdin();
  UniqueFd take_stdout();
  UniqueFd take_stderr();

  // Empty when the process is still running when the timeout elapses. The status is cached.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  ExitStatus wait();
  std::optional<ExitStatus> try_wait();
  // SIGKILL to the whole process group (or to the process when it has none of its own).
  Status kill_group();
  Status signal_group(int signal);

  void set_kill_on_drop(bool kill) { kill_on_drop_ = kill; }

 private:
  Child() = default;
  void release_process();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_, stdout_, stderr_;
  bool own_group_ = false;
  bool kill_on_drop_ = false;
  std::optional<ExitStatus> status_;
};

struct CapturedOutput {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;
  bool output_overflowed = false;  // more than the output limit arrived; the texts hold what came before
};
// Runs to completion, reading stdout and stderr together (no deadlock), optional stdin text and time limit.
// On time-out the group is killed and `timed_out` set; likewise `output_overflowed` when the two outputs
// together pass `max_output_bytes`. Stdin is /dev/null when `stdin_text` is empty.
// The body of a detached thread: waits without a time limit for `child` to end (a failed wait is ignored),
// then releases its process and pipes.
void reap_detached_child(Child child);

// Starts a detached thread that runs reap_detached_child. When no thread can be started the child is let go
// unreaped: it has already been started and keeps running.
void detach_reaper(Child child);

// Ignores SIGPIPE process-wide (see ignore_sigpipe).
Result<CapturedOutput> run_and_capture(SpawnOptions options, std::string const& stdin_text = {},
                                       std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                       std::optional<std::size_t> max_output_bytes = std::nullopt);

// Ignores SIGPIPE process-wide (writes to closed pipes fail with EPIPE instead).
void ignore_sigpipe();

// Descendants of `pid` found under /proc (children first-level and deeper).
std::vector<pid_t> find_descendant_pids(pid_t pid);

}  // namespace orv
