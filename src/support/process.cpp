#include "support/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <memory>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include <fmt/format.h>

#include "support/os_error.h"
#include "support/serial_queue.h"

extern char** environ;

namespace orv {

namespace {

using SteadyClock = std::chrono::steady_clock;

// PR_SET_PDEATHSIG fires when the thread that forked the child ends, not the process. Children are
// therefore forked on this one thread, which lives as long as the process: a child started from a
// pool thread that later retires would otherwise be killed with that thread.
SerialQueue& spawn_thread() {
  static SerialQueue& queue = SerialQueue::start("spawn");
  return queue;
}

enum class ChildStage : int { Setup, WorkingDirectory, Exec };

// What the child writes to the error pipe when it cannot reach the new program.
struct ChildFailure {
  ChildStage stage;
  int error_number;
};

// Everything the child needs, prepared before the fork: between fork and exec only async-signal-safe
// calls happen and nothing is allocated.
struct ExecPlan {
  std::string executable;
  std::vector<std::string> argument_storage;
  std::vector<char*> argv;
  std::vector<std::string> environment_storage;
  std::vector<char*> envp;
  std::optional<std::string> working_directory;
  int stdio[3] = {-1, -1, -1};
  bool new_process_group = true;
  bool die_with_parent = true;
  std::optional<rlimit> address_space;
  pid_t parent_pid = -1;
  int error_fd = -1;
};

[[noreturn]] void report_child_failure(int error_fd, ChildStage stage) {
  ChildFailure const failure{stage, errno};
  ssize_t written;
  do {
    written = ::write(error_fd, &failure, sizeof failure);
  } while (written < 0 && errno == EINTR);
  ::_exit(127);
}

[[noreturn]] void run_child(ExecPlan const& plan) {
  sigset_t no_signals;
  ::sigemptyset(&no_signals);
  ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
  // An ignored disposition survives exec; the program ignores SIGPIPE, its children must not.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);

  if (plan.new_process_group && ::setpgid(0, 0) != 0) report_child_failure(plan.error_fd, ChildStage::Setup);
  if (plan.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_child_failure(plan.error_fd, ChildStage::Setup);
    // The parent may have died before the request took effect.
    if (::getppid() != plan.parent_pid) ::_exit(127);
  }
  if (plan.address_space && ::setrlimit(RLIMIT_AS, &*plan.address_space) != 0) {
    report_child_failure(plan.error_fd, ChildStage::Setup);
  }
  for (int target = 0; target < 3; ++target) {
    if (plan.stdio[target] >= 0 && ::dup2(plan.stdio[target], target) < 0) {
      report_child_failure(plan.error_fd, ChildStage::Setup);
    }
  }
  if (plan.working_directory && ::chdir(plan.working_directory->c_str()) != 0) {
    report_child_failure(plan.error_fd, ChildStage::WorkingDirectory);
  }
  // Descriptors that other code opened without O_CLOEXEC must not leak into the child program.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(plan.executable.c_str(), plan.argv.data(), plan.envp.data());
  report_child_failure(plan.error_fd, ChildStage::Exec);
}

// The descriptor moved to 3 or above, so that installing one stdio end never overwrites another.
Result<UniqueFd> above_stdio(UniqueFd fd) {
  if (!fd.valid() || fd.get() > 2) return fd;
  int const moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(last_os_error_text());
  return UniqueFd(moved);
}

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

Result<PipeEnds> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error_text());
  PipeEnds ends{UniqueFd(fds[0]), UniqueFd(fds[1])};
  auto read = ORV_TRY(above_stdio(std::move(ends.read)));
  auto write = ORV_TRY(above_stdio(std::move(ends.write)));
  return PipeEnds{std::move(read), std::move(write)};
}

bool is_executable_file(std::string const& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A name without a slash is looked up in PATH (the child's when its environment is given), like execvp
// but before the fork. Empty PATH entries (the current folder) are not searched.
std::optional<std::string> resolve_executable(SpawnOptions const& options) {
  std::string const name = options.executable.string();
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return name;
  std::string search_path = "/usr/local/bin:/usr/bin:/bin";
  if (options.environment) {
    if (auto found = options.environment->find("PATH"); found != options.environment->end()) {
      search_path = found->second;
    }
  } else if (char const* inherited = ::getenv("PATH")) {
    search_path = inherited;
  }
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    std::string const folder = search_path.substr(start, end - start);
    if (!folder.empty()) {
      std::string candidate = folder + "/" + name;
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

ExitStatus decode_wait_status(int status) {
  ExitStatus result;
  if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

pid_t wait_blocking(pid_t pid, int* status) {
  pid_t result;
  do {
    result = ::waitpid(pid, status, 0);
  } while (result < 0 && errno == EINTR);
  return result;
}

Status set_nonblocking(int fd) {
  int const flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(last_os_error_text());
  return ok();
}

int poll_timeout_ms(std::optional<SteadyClock::time_point> deadline) {
  if (!deadline) return -1;
  auto const remaining = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
  return static_cast<int>(std::clamp<std::int64_t>(remaining.count(), 0, 60'000));
}

}  // namespace

Environment current_environment() {
  Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view const text(*entry);
    std::size_t const equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

Result<Child> Child::spawn(SpawnOptions const& options) {
  std::string const executable_text = options.executable.string();
  auto const resolved = resolve_executable(options);
  if (!resolved) return fail(fmt::format("{}: {}", executable_text, os_error_text(ENOENT)));

  ExecPlan plan;
  plan.executable = *resolved;
  plan.argument_storage.push_back(executable_text);
  plan.argument_storage.insert(plan.argument_storage.end(), options.arguments.begin(), options.arguments.end());
  for (auto& argument : plan.argument_storage) plan.argv.push_back(argument.data());
  plan.argv.push_back(nullptr);
  for (auto const& [name, value] : options.environment ? *options.environment : current_environment()) {
    plan.environment_storage.push_back(name + "=" + value);
  }
  for (auto& entry : plan.environment_storage) plan.envp.push_back(entry.data());
  plan.envp.push_back(nullptr);
  if (options.working_directory) plan.working_directory = options.working_directory->string();
  plan.new_process_group = options.new_process_group;
  plan.die_with_parent = options.die_with_parent;
  if (options.address_space_bytes) {
    auto const bytes = static_cast<rlim_t>(*options.address_space_bytes);
    plan.address_space = rlimit{.rlim_cur = bytes, .rlim_max = bytes};
  }
  plan.parent_pid = ::getpid();

  // The child's ends stay open here until the fork; the parent's ends go to the Child.
  UniqueFd child_ends[3];
  UniqueFd parent_ends[3];
  UniqueFd null_device;
  StdioMode const modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int target = 0; target < 3; ++target) {
    if (modes[target] == StdioMode::Pipe) {
      auto pipe = ORV_TRY(make_pipe());
      child_ends[target] = std::move(target == 0 ? pipe.read : pipe.write);
      parent_ends[target] = std::move(target == 0 ? pipe.write : pipe.read);
      plan.stdio[target] = child_ends[target].get();
    } else if (modes[target] == StdioMode::Null) {
      if (!null_device.valid()) {
        auto opened = ORV_TRY(above_stdio(UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC))));
        if (!opened.valid()) return fail(last_os_error_text());
        null_device = std::move(opened);
      }
      plan.stdio[target] = null_device.get();
    }
  }
  auto error_pipe = ORV_TRY(make_pipe());
  plan.error_fd = error_pipe.write.get();

  pid_t pid = -1;
  int fork_error = 0;
  spawn_thread().run_and_wait([&] {
    pid = ::fork();
    if (pid == 0) run_child(plan);
    if (pid < 0) fork_error = errno;
  });
  if (pid < 0) return fail(os_error_text(fork_error));
  error_pipe.write.reset();
  for (auto& end : child_ends) end.reset();
  null_device.reset();

  ChildFailure failure{};
  ssize_t received;
  do {
    received = ::read(error_pipe.read.get(), &failure, sizeof failure);
  } while (received < 0 && errno == EINTR);
  if (received > 0) {
    int status = 0;
    wait_blocking(pid, &status);
    std::string const subject =
        failure.stage == ChildStage::WorkingDirectory ? plan.working_directory.value_or("") : executable_text;
    return fail(fmt::format("{}: {}", subject, os_error_text(failure.error_number)));
  }

  Child child;
  child.pid_ = pid;
  child.own_group_ = options.new_process_group;
  // Without a pidfd (old kernels) timed waits fall back to polling waitpid.
  child.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  child.stdin_ = std::move(parent_ends[0]);
  child.stdout_ = std::move(parent_ends[1]);
  child.stderr_ = std::move(parent_ends[2]);
  return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this == &other) return *this;
  release_process();
  pid_ = std::exchange(other.pid_, -1);
  pidfd_ = std::move(other.pidfd_);
  stdin_ = std::move(other.stdin_);
  stdout_ = std::move(other.stdout_);
  stderr_ = std::move(other.stderr_);
  own_group_ = other.own_group_;
  kill_on_drop_ = std::exchange(other.kill_on_drop_, false);
  status_ = std::exchange(other.status_, std::nullopt);
  return *this;
}

Child::~Child() { release_process(); }

void Child::release_process() {
  if (pid_ <= 0) return;
  if (kill_on_drop_) {
    (void)kill_group();
    if (!status_) wait();
  } else if (!status_) {
    // Reaps a child that has already ended; a running one is left to run.
    try_wait();
  }
  pid_ = -1;
}

UniqueFd Child::take_stdin() { return std::move(stdin_); }
UniqueFd Child::take_stdout() { return std::move(stdout_); }
UniqueFd Child::take_stderr() { return std::move(stderr_); }

std::optional<ExitStatus> Child::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return std::nullopt;
  // ECHILD: someone else reaped it (SIGCHLD ignored); the status is unknown but the process is gone.
  status_ = result > 0 ? decode_wait_status(status) : ExitStatus{};
  pidfd_.reset();
  return status_;
}

ExitStatus Child::wait() {
  if (status_ || pid_ <= 0) return status_.value_or(ExitStatus{});
  int status = 0;
  status_ = wait_blocking(pid_, &status) > 0 ? decode_wait_status(status) : ExitStatus{};
  pidfd_.reset();
  return *status_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout) {
  auto const deadline = SteadyClock::now() + timeout;
  for (;;) {
    if (auto status = try_wait()) return status;
    int const remaining_ms = poll_timeout_ms(deadline);
    if (remaining_ms <= 0) return std::nullopt;
    if (pidfd_.valid()) {
      pollfd entry{pidfd_.get(), POLLIN, 0};
      ::poll(&entry, 1, remaining_ms);  // EINTR and readiness both lead back to try_wait
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(remaining_ms, 10)));
    }
  }
}

Status Child::kill_group() { return signal_group(SIGKILL); }

Status Child::signal_group(int signal) {
  if (pid_ <= 0) return fail(os_error_text(ESRCH));
  if (own_group_) {
    // The group id stays reserved while any member lives, even after the leader was reaped. Once the last
    // member is gone the number is free: a live process that has it after the reap is a newcomer, which may
    // lead a group of its own that is not ours to signal.
    if (status_ && (::kill(pid_, 0) == 0 || errno == EPERM)) return ok();
    if (::kill(-pid_, signal) != 0 && errno != ESRCH) return fail(last_os_error_text());
    return ok();
  }
  // Once reaped, the pid may belong to another process.
  if (status_) return ok();
  if (::kill(pid_, signal) != 0 && errno != ESRCH) return fail(last_os_error_text());
  return ok();
}

Result<CapturedOutput> run_and_capture(SpawnOptions options, std::string const& stdin_text,
                                       std::optional<std::chrono::milliseconds> timeout,
                                       std::optional<std::size_t> max_output_bytes) {
  ignore_sigpipe();
  options.stdin_mode = stdin_text.empty() ? StdioMode::Null : StdioMode::Pipe;
  options.stdout_mode = StdioMode::Pipe;
  options.stderr_mode = StdioMode::Pipe;
  std::optional<SteadyClock::time_point> deadline;
  if (timeout) deadline = SteadyClock::now() + *timeout;

  auto spawned = ORV_TRY(Child::spawn(options));
  Child& child = spawned;
  child.set_kill_on_drop(true);  // an early return must not leave it running

  UniqueFd input = child.take_stdin();
  UniqueFd streams[2] = {child.take_stdout(), child.take_stderr()};
  for (UniqueFd* fd : {&input, &streams[0], &streams[1]}) {
    if (!fd->valid()) continue;
    ORV_TRY(set_nonblocking(fd->get()));
  }

  CapturedOutput output;
  std::string* texts[2] = {&output.stdout_text, &output.stderr_text};
  std::size_t input_offset = 0;
  char buffer[64 * 1024];
  std::size_t captured_bytes = 0;
  while (!output.output_overflowed && (input.valid() || streams[0].valid() || streams[1].valid())) {
    pollfd entries[3];
    UniqueFd* owners[3];
    nfds_t count = 0;
    if (input.valid()) {
      entries[count] = {input.get(), POLLOUT, 0};
      owners[count++] = &input;
    }
    for (auto& stream : streams) {
      if (!stream.valid()) continue;
      entries[count] = {stream.get(), POLLIN, 0};
      owners[count++] = &stream;
    }
    int const wait_ms = poll_timeout_ms(deadline);
    if (deadline && wait_ms <= 0) {
      output.timed_out = true;
      break;
    }
    int const ready = ::poll(entries, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    for (nfds_t index = 0; index < count && !output.output_overflowed; ++index) {
      if (entries[index].revents == 0) continue;
      UniqueFd& fd = *owners[index];
      if (&fd == &input) {
        ssize_t const written = ::write(fd.get(), stdin_text.data() + input_offset, stdin_text.size() - input_offset);
        if (written > 0) input_offset += static_cast<std::size_t>(written);
        // EPIPE: the child stopped reading, which is its business.
        bool const broken = written < 0 && errno != EAGAIN && errno != EINTR;
        if (broken || input_offset == stdin_text.size()) fd.reset();
        continue;
      }
      std::string& text = *texts[&fd == &streams[0] ? 0 : 1];
      for (;;) {
        ssize_t const received = ::read(fd.get(), buffer, sizeof buffer);
        if (received > 0) {
          auto const arrived = static_cast<std::size_t>(received);
          if (max_output_bytes && arrived > *max_output_bytes - captured_bytes) {
            text.append(buffer, *max_output_bytes - captured_bytes);
            captured_bytes = *max_output_bytes;
            output.output_overflowed = true;
            break;
          }
          text.append(buffer, arrived);
          captured_bytes += arrived;
          continue;
        }
        if (received < 0 && errno == EINTR) continue;
        if (received == 0 || errno != EAGAIN) fd.reset();
        break;
      }
    }
  }

  if (output.output_overflowed) {
    (void)child.kill_group();
    output.status = child.wait();
  } else if (!output.timed_out) {
    if (deadline) {
      auto status = child.wait_for(std::chrono::milliseconds(poll_timeout_ms(deadline)));
      if (status) output.status = *status;
      else output.timed_out = true;
    } else {
      output.status = child.wait();
    }
  }
  if (output.timed_out) {
    (void)child.kill_group();
    output.status = child.wait();
  }
  // Processes the command left running on purpose (a started browser) stay alive.
  child.set_kill_on_drop(false);
  return output;
}

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

std::vector<pid_t> find_descendant_pids(pid_t pid) {
  std::unordered_multimap<pid_t, pid_t> children_of;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      long const candidate = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || candidate <= 0) continue;
      auto stat_text = read_file_text(fmt::format("/proc/{}/stat", candidate));
      if (!stat_text) continue;  // the process ended meanwhile
      // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so parse after the last ')'.
      std::size_t const close = stat_text->rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int parent = 0;
      if (std::sscanf(stat_text->c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
      children_of.emplace(static_cast<pid_t>(parent), static_cast<pid_t>(candidate));
    }
    ::closedir(proc);
  }
  std::vector<pid_t> descendants;
  std::deque<pid_t> pending{pid};
  while (!pending.empty()) {
    pid_t const current = pending.front();
    pending.pop_front();
    auto [first, last] = children_of.equal_range(current);
    for (auto it = first; it != last; ++it) {
      if (std::find(descendants.begin(), descendants.end(), it->second) != descendants.end()) continue;
      descendants.push_back(it->second);
      pending.push_back(it->second);
    }
  }
  return descendants;
}

void reap_detached_child(Child child) {
  child.wait();
  // Leaving scope closes the process handle and any pipe ends.
}

void detach_reaper(Child child) {
  try {
    start_detached_thread("reaper", [child = std::make_shared<Child>(std::move(child))] {
      reap_detached_child(std::move(*child));
    });
  } catch (std::system_error const&) {
    // The program runs on; it stays a zombie until this process ends.
  }
}

}  // namespace orv
