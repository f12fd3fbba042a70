/*
 * Appends start-up messages to a per-user log file, choosing its location anew on each call. Until
 * set_startup_log_dir fixes a folder, an append walks the candidate folders in order, takes the
 * first that passes a real write test, and otherwise uses a single file in the system temporary
 * folder. Once a folder is fixed, it is the only one tried. The fixed folder is published through
 * an atomic pointer that readers load without a lock, while the replaceable environment sits
 * behind a mutex. Failed file steps end in an empty result that the caller may ignore.
 */
#include "shell/startup_log.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "context/app_context.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace orv {
namespace {

// Null until a folder is fixed. The path it points to is neither changed nor freed after
// publication, which is what lets readers use it without a lock.
std::atomic<fs::path const*> fixed_dir{nullptr};
std::atomic<Clock*> log_clock{nullptr};

std::mutex environment_mutex;
// Hold environment_mutex while using the returned reference. The value is built on first use, so
// it does not depend on the order in which globals are initialised.
std::optional<StartupLogEnvironment>& environment_override() {
  static std::optional<StartupLogEnvironment> environment;
  return environment;
}

// Returns a copy, so the file system work that follows runs without the lock.
StartupLogEnvironment environment_in_use() {
  std::lock_guard lock(environment_mutex);
  return environment_override() ? *environment_override() : StartupLogEnvironment::current();
}

std::optional<fs::path> absolute_from_environment(char const* name) {
  char const* value = std::getenv(name);
  // Unset, empty and relative values all count as absent; for an empty value the first character
  // is the terminator, not '/'.
  if (value == nullptr || value[0] != '/') {
    return std::nullopt;
  }
  return fs::path(value);
}

std::string private_folder_name(uid_t uid) { return "Orvendale-" + std::to_string(uid); }

// One place to try. When private_root is set, folder is the "logs" folder directly inside it.
struct Candidate {
  fs::path folder;
  // Set for folders in a shared temporary folder: this per-user folder must be ours and private.
  std::optional<fs::path> private_root;
};

// With HOME=/home/a, uid 1000 and neither XDG_STATE_HOME nor TMPDIR set, the list is the logs
// folder under /home/a/.local/state, then the one in the per-user folder under /tmp.
std::vector<Candidate> candidates(StartupLogEnvironment const& environment) {
  std::vector<Candidate> list;
  std::optional<fs::path> state_home = environment.xdg_state_home;
  if (!state_home && environment.home) {
    state_home = *environment.home / ".local" / "state";
  }
  if (state_home) {
    list.push_back({*state_home / std::string(kBundleIdentifier) / "logs", std::nullopt});
  }
  auto add_temporary = [&](fs::path const& base) {
    fs::path root = base / private_folder_name(environment.uid);
    for (Candidate const& existing : list) {
      // TMPDIR is often the system temporary folder itself; the same root is then listed once.
      if (existing.private_root == root) {
        return;
      }
    }
    list.push_back({root / "logs", root});
  };
  if (environment.tmpdir) {
    add_temporary(*environment.tmpdir);
  }
  add_temporary(environment.system_temp);
  return list;
}

bool owned_private_folder(struct stat const& status) {
  // The effective uid is compared because that is the owner given to files this process creates.
  return S_ISDIR(status.st_mode) && status.st_uid == geteuid();
}

// Makes `root` (a per-user folder in a shared temporary folder) and its `logs` folder, refusing a link
// planted in their place or a folder of another user.
bool prepare_private_folder(fs::path const& root) {
  // An existing entry is accepted only provisionally; the checks below decide whether it can be
  // used.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    return false;
  }
  // The later steps go through this descriptor, so the owner check, the mode change and the
  // creation of "logs" concern the same folder even if its name is replaced meanwhile.
  UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status{};
  if (!folder.valid() || ::fstat(folder.get(), &status) != 0 || !owned_private_folder(status)) {
    return false;
  }
  // 077 selects the group and other bits: 0755 leaves 055 and is tightened to 0700, while 0700
  // leaves 0 and needs no change.
  if ((status.st_mode & 077) != 0 && ::fchmod(folder.get(), 0700) != 0) {
    return false;
  }
  if (::mkdirat(folder.get(), "logs", 0700) != 0 && errno != EEXIST) {
    return false;
  }
  struct stat logs{};
  // Without following links, a link named "logs" is seen as a link and fails the folder test.
  return ::fstatat(folder.get(), "logs", &logs, AT_SYMLINK_NOFOLLOW) == 0 && owned_private_folder(logs);
}

bool usable(Candidate const& candidate) {
  if (candidate.private_root) {
    if (!prepare_private_folder(*candidate.private_root)) {
      return false;
    }
  } else if (!create_directories_with_mode(candidate.folder, 0700)) {
    return false;
  }
  // A folder that exists may still refuse writes, for example on a read-only mount, so creating a
  // file is what decides.
  fs::path probe = candidate.folder / std::string(kStartupLogWriteProbeName);
  UniqueFd file(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) {
    return false;
  }
  ::unlink(probe.c_str());
  return true;
}

struct Target {
  fs::path file;
  // Set only for the last resort file, which has no private folder around it whose owner was
  // checked.
  bool in_shared_folder = false;  // the file must then be ours
};

std::optional<Target> choose_target() {
  if (fs::path const* folder = fixed_dir.load(std::memory_order_acquire)) {
    // A fixed folder that cannot be made gives no log at all; the candidates are not tried in its
    // place.
    if (!create_directories_with_mode(*folder, 0700)) {
      return std::nullopt;
    }
    return Target{*folder / std::string(kStartupLogFileName)};
  }
  StartupLogEnvironment environment = environment_in_use();
  for (Candidate const& candidate : candidates(environment)) {
    if (usable(candidate)) {
      return Target{candidate.folder / std::string(kStartupLogFileName)};
    }
  }
  return Target{startup_log_last_resort_file(environment), true};
}

}  // namespace

StartupLogEnvironment StartupLogEnvironment::current() {
  StartupLogEnvironment environment;
  environment.xdg_state_home = absolute_from_environment("XDG_STATE_HOME");
  environment.home = absolute_from_environment("HOME");
  environment.tmpdir = absolute_from_environment("TMPDIR");
  // The same id as in the ownership checks, so the per-user names match the owner they are tested
  // against.
  environment.uid = geteuid();
  return environment;
}

std::vector<fs::path> startup_log_candidate_dirs(StartupLogEnvironment const& environment) {
  std::vector<fs::path> folders;
  for (Candidate const& candidate : candidates(environment)) {
    folders.push_back(candidate.folder);
  }
  return folders;
}

fs::path startup_log_last_resort_file(StartupLogEnvironment const& environment) {
  return environment.system_temp / (private_folder_name(environment.uid) + "-" + std::string(kStartupLogFileName));
}

std::optional<fs::path> startup_log_dir() {
  fs::path const* folder = fixed_dir.load(std::memory_order_acquire);
  return folder ? std::optional<fs::path>(*folder) : std::nullopt;
}

bool set_startup_log_dir(fs::path folder) {
  auto* candidate = new fs::path(std::move(folder));
  fs::path const* expected = nullptr;
  // Only the first caller swaps out the null and hands its allocation over; a later one frees its
  // own copy. The release side makes the finished path visible to threads that load the pointer
  // with acquire.
  if (fixed_dir.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel)) {
    return true;
  }
  delete candidate;
  return false;
}

void reset_startup_log_dir_for_testing() {
  // The old value is left allocated: another thread may still be reading it.
  fixed_dir.store(nullptr, std::memory_order_release);
}

void set_startup_log_clock_for_testing(Clock* clock) { log_clock.store(clock); }

void set_startup_log_environment_for_testing(std::optional<StartupLogEnvironment> environment) {
  std::lock_guard lock(environment_mutex);
  environment_override() = std::move(environment);
}

std::string format_startup_log_timestamp(std::chrono::system_clock::time_point time) {
  // Fractions are dropped, so 1.9 s is written as 00:00:01Z.
  auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  CivilDateTime civil = civil_from_unix_seconds(seconds < 0 ? 0 : seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", civil.year, civil.month, civil.day, civil.hour,
                     civil.minute, civil.second);
}

std::optional<fs::path> append_startup_log(std::string_view tag, std::string_view message) {
  std::optional<Target> target = choose_target();
  if (!target) {
    return std::nullopt;
  }
  // O_APPEND places each write at the current end of the file, including after the truncation
  // below and when another process logs too.
  UniqueFd file(::open(target->file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat status{};
  // The checks look at the opened file, not at its name, so what passes is what gets written.
  if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  // In a shared temporary folder another user could have placed the file first.
  if (target->in_shared_folder && status.st_uid != geteuid()) {
    return std::nullopt;
  }
  // The limit is 1048575 bytes: a file of just that size is kept, one byte more empties it. Since
  // the size is tested before writing, the new entry may take the file past the limit.
  if (static_cast<std::uint64_t>(status.st_size) > kStartupLogMaxBytes) {
    (void)::ftruncate(file.get(), 0);  // on failure the line still goes after the old content
  }
  Clock* clock = log_clock.load();
  std::string entry = fmt::format("{} [{}] {}\n", format_startup_log_timestamp((clock ? *clock : system_clock()).now()),
                                  tag, message);
  if (!write_all(file.get(), entry)) {
    return std::nullopt;
  }
  return target->file;
}

}  // namespace orv
