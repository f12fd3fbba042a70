// orvendale-job: the job of one agent runtime. Starts the runtime and, when the runtime ends, when it is asked
// to end (SIGTERM, SIGINT, SIGHUP, SIGQUIT) or when the program that started it dies, kills and reaps every
// process the runtime left behind, including commands that moved to a session of their own.
//
//   orvendale-job [--] PROGRAM [ARGUMENTS...]
//
// It is a child subreaper, so every orphaned descendant becomes its child; where a cgroup v2 leaf can be
// made below its own cgroup it also moves itself there before starting the runtime, and ends the job through
// that cgroup too. It exits as the runtime did: with its exit code, or by the runtime's signal (SIGKILL when
// the job was ended on request). Exit code 127 when the runtime cannot be started, 2 on misuse.
//
// Kept free of the core's libraries: it starts before every runtime and must start fast.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
// A descendant in uninterruptible sleep may take a moment to die; the job gives up waiting after this.
constexpr int kReapLimitMs = 10'000;

void write_error(std::string_view text) {
  std::string line = "orvendale-job: ";
  line.append(text);
  line.push_back('\n');
  [[maybe_unused]] auto const written = ::write(STDERR_FILENO, line.data(), line.size());
}

bool read_small_file(char const* path, std::string& text) {
  int const fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.clear();
  char buffer[4096];
  for (;;) {
    ssize_t const got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
      if (text.size() > (1U << 20)) break;  // no file read here is that large
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  return true;
}

bool write_small_file(std::string const& path, std::string_view text) {
  int const fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t written;
  do {
    written = ::write(fd, text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  ::close(fd);
  return written == static_cast<ssize_t>(text.size());
}

// Every process below `root`, found through the parent ids under /proc.
std::vector<pid_t> descendants_of(pid_t root) {
  std::unordered_multimap<pid_t, pid_t> children_of;
  if (DIR* proc = ::opendir("/proc")) {
    std::string stat_text;
    while (dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      long const pid = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
      std::string const path = "/proc/" + std::string(entry->d_name) + "/stat";
      if (!read_small_file(path.c_str(), stat_text)) continue;  // ended meanwhile
      // "pid (comm) state ppid ...": the command name may hold blanks and parentheses.
      auto const close = stat_text.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int parent = 0;
      if (std::sscanf(stat_text.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
      children_of.emplace(static_cast<pid_t>(parent), static_cast<pid_t>(pid));
    }
    ::closedir(proc);
  }
  std::vector<pid_t> found;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    pid_t const current = pending.back();
    pending.pop_back();
    auto [first, last] = children_of.equal_range(current);
    for (auto it = first; it != last; ++it) {
      found.push_back(it->second);
      pending.push_back(it->second);
    }
  }
  return found;
}

// The cgroup v2 leaf of this job, when one could be made.
struct CgroupLeaf {
  std::string path;  // empty: none
};

// The mount point of the cgroup v2 hierarchy, from /proc/self/mountinfo.
std::string cgroup2_mount() {
  std::string text;
  if (!read_small_file("/proc/self/mountinfo", text)) return {};
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view const line(text.data() + start, end - start);
    start = end + 1;
    auto const separator = line.find(" - ");
    if (separator == std::string_view::npos || !line.substr(separator + 3).starts_with("cgroup2 ")) continue;
    // Fields: id parent major:minor root mount-point ...
    std::size_t field_start = 0;
    for (int field = 0; field < 4; ++field) {
      field_start = line.find(' ', field_start);
      if (field_start == std::string_view::npos) break;
      ++field_start;
    }
    if (field_start == std::string_view::npos) continue;
    auto const field_end = line.find(' ', field_start);
    std::string mount(line.substr(field_start, field_end - field_start));
    if (mount.find('\\') != std::string::npos) continue;  // escaped characters: not worth the risk
    return mount;
  }
  return {};
}

// Removes the empty leaves of jobs whose launcher is gone (one killed outright cannot remove its own). A leaf
// that still holds a process cannot be removed, so nothing alive is touched.
void remove_abandoned_leaves(std::string const& parent) {
  DIR* folder = ::opendir(parent.c_str());
  if (folder == nullptr) return;
  constexpr std::string_view kPrefix = "orvendale-job-";
  while (dirent* entry = ::readdir(folder)) {
    std::string_view const name = entry->d_name;
    if (!name.starts_with(kPrefix)) continue;
    char* end = nullptr;
    long const pid = std::strtol(entry->d_name + kPrefix.size(), &end, 10);
    if (end == entry->d_name + kPrefix.size() || *end != '\0' || pid <= 0) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::rmdir((parent + "/" + std::string(name)).c_str());
  }
  ::closedir(folder);
}

// Moves this process into a new leaf below its own cgroup v2 group. Fails quietly where cgroups are not
// delegated to this user or the hierarchy is not mounted; the subreaper alone then holds the job.
CgroupLeaf enter_cgroup_leaf() {
  if (char const* off = std::getenv("ORVENDALE_JOB_NO_CGROUP"); off != nullptr && *off != '\0') return {};
  std::string const mount = cgroup2_mount();
  if (mount.empty()) return {};
  std::string text;
  if (!read_small_file("/proc/self/cgroup", text)) return {};
  auto const line = text.find("0::");
  if (line == std::string::npos) return {};
  auto const line_end = text.find('\n', line);
  std::string own = text.substr(line + 3, line_end == std::string::npos ? std::string::npos : line_end - line - 3);
  if (own.empty() || own.front() != '/' || own.find("..") != std::string::npos) return {};
  if (own == "/") own.clear();
  remove_abandoned_leaves(mount + own);
  std::string const leaf = mount + own + "/orvendale-job-" + std::to_string(::getpid());
  if (::mkdir(leaf.c_str(), 0755) != 0) return {};
  if (!write_small_file(leaf + "/cgroup.procs", "0")) {
    ::rmdir(leaf.c_str());
    return {};
  }
  return {leaf};
}

// Kills every process of the leaf: cgroup.kill where the kernel has it, else each listed process.
void kill_cgroup(CgroupLeaf const& leaf) {
  if (leaf.path.empty()) return;
  // This process is in the leaf too: cgroup.kill would end it, so each process is killed by id.
  std::string text;
  if (!read_small_file((leaf.path + "/cgroup.procs").c_str(), text)) return;
  char const* cursor = text.c_str();
  while (*cursor != '\0') {
    char* end = nullptr;
    long const pid = std::strtol(cursor, &end, 10);
    if (end == cursor) break;
    if (pid > 0 && pid != ::getpid()) ::kill(static_cast<pid_t>(pid), SIGKILL);
    cursor = end;
    while (*cursor == '\n') ++cursor;
  }
}

void remove_cgroup(CgroupLeaf const& leaf) {
  if (leaf.path.empty()) return;
  // A cgroup with a process cannot be removed: this process moves back to its parent group first.
  auto const parent = leaf.path.substr(0, leaf.path.rfind('/'));
  (void)write_small_file(parent + "/cgroup.procs", "0");
  ::rmdir(leaf.path.c_str());
}

long elapsed_ms(timespec const& since) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1'000'000;
}

// Kills and reaps every descendant until none is left (or the reap limit has passed). Orphans of killed
// processes come to this subreaper, so each round finds them.
void end_every_descendant(CgroupLeaf const& leaf, sigset_t const& child_signal) {
  timespec started{};
  ::clock_gettime(CLOCK_MONOTONIC, &started);
  for (;;) {
    kill_cgroup(leaf);
    auto const remaining = descendants_of(::getpid());
    for (pid_t const pid : remaining) ::kill(pid, SIGKILL);
    bool any_child = false;
    for (;;) {
      pid_t const reaped = ::waitpid(-1, nullptr, WNOHANG);
      if (reaped > 0) continue;
      if (reaped == 0) any_child = true;
      break;
    }
    if (remaining.empty() && !any_child) return;
    if (elapsed_ms(started) > kReapLimitMs) return;
    timespec const pause{0, 20'000'000};
    ::sigtimedwait(&child_signal, nullptr, &pause);
  }
}

[[noreturn]] void exit_like(int status) {
  if (WIFEXITED(status)) std::_Exit(WEXITSTATUS(status));
  int const signal = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  ::prctl(PR_SET_PDEATHSIG, 0);
  std::signal(signal, SIG_DFL);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  ::kill(::getpid(), signal);
  std::_Exit(128 + signal);
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  if (first < argc && std::string_view(argv[first]) == "--") ++first;
  if (first >= argc) {
    write_error("usage: orvendale-job [--] PROGRAM [ARGUMENTS...]");
    return 2;
  }

  // Every signal of interest is taken synchronously; the runtime gets the dispositions back.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGCHLD);
  for (int const signal : kEndSignals) sigaddset(&handled, signal);
  sigset_t original;
  ::sigprocmask(SIG_BLOCK, &handled, &original);
  sigset_t child_signal;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);

  // The starter's SIGKILL-on-death stays in force until this replaces it, so its death is never missed.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  CgroupLeaf const leaf = enter_cgroup_leaf();

  pid_t const job = ::getpid();
  pid_t const runtime = ::fork();
  if (runtime < 0) {
    write_error(std::string("fork: ") + std::strerror(errno));
    remove_cgroup(leaf);
    return 127;
  }
  if (runtime == 0) {
    ::sigprocmask(SIG_SETMASK, &original, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != job) std::_Exit(127);
    ::execvp(argv[first], argv + first);
    write_error(std::string(argv[first]) + ": " + std::strerror(errno));
    std::_Exit(127);
  }

  // Only the runtime holds the standard streams, so its end of output is the end the starter sees.
  if (int const null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) ::close(null);
  }

  int runtime_status = 0;
  bool runtime_ended = false;
  while (!runtime_ended) {
    siginfo_t info{};
    int const signal = ::sigwaitinfo(&handled, &info);
    if (signal < 0) continue;  // EINTR
    if (signal != SIGCHLD) {
      // Ended on request or because the starter died: the runtime goes with the rest.
      runtime_status = SIGKILL;  // as reported by waitpid for a process killed with SIGKILL
      end_every_descendant(leaf, child_signal);
      remove_cgroup(leaf);
      exit_like(runtime_status);
    }
    for (;;) {
      int status = 0;
      pid_t const reaped = ::waitpid(-1, &status, WNOHANG);
      if (reaped <= 0) break;
      if (reaped == runtime) {
        runtime_status = status;
        runtime_ended = true;
      }
    }
  }
  end_every_descendant(leaf, child_signal);
  remove_cgroup(leaf);
  exit_like(runtime_status);
}
