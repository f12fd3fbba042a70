#include "sessions/codex_import.h"

#include <cerrno>
#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <sched.h>
#include <system_error>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_set>

#include <fmt/format.h>

#include "host/app_handle.h"
#include "layout/data_folder_layout.h"
#include "sessions/codex_content.h"
#include "sessions/codex_conversion.h"
#include "sessions/session_folder_migrations.h"
#include "sessions/migration_failures.h"
#include "sessions/session_file.h"
#include "sessions/title_repair.h"
#include "support/files.h"
#include "support/json.h"
#include "support/os_error.h"
#include "support/path_text.h"
#include "support/text.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

struct CodexSource {
  std::string_view label;
  std::filesystem::path (DataFolderLayout::*home)() const;
};
constexpr CodexSource kSources[] = {{"codex", &DataFolderLayout::legacy_codex_home},
                                    {"interpreter", &DataFolderLayout::legacy_interpreter_home}};
constexpr std::string_view kRolloutFolders[] = {"sessions", ".sessions", "archived_sessions"};

std::mutex& import_lock() {
  // Its own lock: the OMP migration has another. A run that ended by an exception has released it.
  static std::mutex lock;
  return lock;
}

bool is_existing_regular_file(fs::path const& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::unordered_map<std::string, std::string> load_session_index(fs::path const& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) == 0 && static_cast<std::uint64_t>(status.st_size) > kMaxCodexSessionIndexBytes) {
    return {};
  }
  // Only a regular file is opened: a pipe of that name would hold start-up in open(2) for ever.
  if (!S_ISREG(status.st_mode)) return {};
  // Missing, unreadable, grown past the limit or not UTF-8: no titles from the index, in silence.
  auto const text = read_file_capped(file, kMaxCodexSessionIndexBytes);
  if (!text || !is_valid_utf8(*text)) return {};
  return read_session_index(*text);
}

void warn_about_rollout(fs::path const& rollout, std::optional<MigrationFailureMemory::Stamp> const& tried,
                        std::string_view message, SessionMigrationReport& report, MigrationFailureMemory& failures) {
  report.warnings.push_back(fmt::format("{}：{}", path_text(rollout), message));
  failures.record(rollout, tried);
}

// Converted files of this run that are written to their staging files but not yet in place. One flush of the
// file system makes all their data durable, and only then is each renamed into place: a rename never names
// a file whose content could still be lost, so after a power cut an imported file is whole or absent (a staging
// file left behind is overwritten when the next run imports that rollout again). One flush for the run
// replaces a flush of every file, each of which waited for a journal commit of its own.
class PendingCodexImports {
 public:
  void add(fs::path const& rollout, fs::path const& target, std::optional<MigrationFailureMemory::Stamp> const& tried) {
    files_.push_back(File{rollout, target, tried});
  }

  void publish(fs::path const& folder, SessionMigrationReport& report, MigrationFailureMemory& failures) {
    if (files_.empty()) return;
    UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    bool const flushed = directory.valid() && ::syncfs(directory.get()) == 0;
    for (auto const& file : files_) {
      // Without the file system's flush, each file's own (the order stays the same).
      if (!flushed) {
        fs::path const staging = codex_staging_path(file.target);
        UniqueFd data(::open(staging.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!data.valid() || ::fsync(data.get()) != 0) {
          std::string const text = last_os_error_text();
          (void)file_operations().remove_file(staging);
          warn_about_rollout(file.rollout, file.tried, fmt::format("无法同步会话迁移临时文件：{}", text), report, failures);
          continue;
        }
      }
      if (auto published = publish_codex_staging_file(file.target); !published) {
        warn_about_rollout(file.rollout, file.tried, published.error(), report, failures);
        continue;
      }
      ++report.migrated;
    }
    files_.clear();
  }

 private:
  struct File {
    fs::path rollout;
    fs::path target;
    std::optional<MigrationFailureMemory::Stamp> tried;
  };
  std::vector<File> files_;
};

// What the work on one rollout of a home came to, folded into the report in the rollouts' order.
struct RolloutOutcome {
  std::optional<MigrationFailureMemory::Stamp> tried;
  std::vector<std::string> warnings;  // about this rollout, in the order they arose
  std::optional<fs::path> staged;     // converted into this file's staging sibling, to be published
  // An earlier rollout of the same id, staged in this run, put in place before this one looked: its warning
  // when that failed, else it counts as migrated. It comes before this rollout's own warnings.
  std::optional<std::size_t> published_earlier;
  std::optional<std::string> earlier_publish_warning;
  // Its file was taken by another worker of this run (its id changed after the planning read): said, but not
  // remembered as a failure, since which of the two got there first is chance; the next run tries it again.
  bool left_for_next_run = false;
};

// One rollout of a home: converted when its file does not exist yet, else its title repaired. `earlier` is
// the outcome of the rollout before it with the same id in this run, if any.
// The imported files that a worker of this run has taken on. Rollouts of one id are planned for one worker;
// one whose id changed after the planning read finds its file taken by another and is left for the next run.
class ClaimedFiles {
 public:
  bool claim(fs::path const& file, std::size_t group) {
    std::lock_guard hold(lock_);
    auto const [found, added] = groups_.try_emplace(file.native(), group);
    return added || found->second == group;
  }

 private:
  std::mutex lock_;
  std::unordered_map<std::string, std::size_t> groups_;
};

void import_rollout(fs::path const& rollout, std::string_view label, fs::path const& app_data_dir,
                    std::unordered_map<std::string, std::string> const& index, RolloutOutcome& outcome,
                    RolloutOutcome* earlier, std::size_t earlier_index, ClaimedFiles& claims, std::size_t group) {
  outcome.tried = MigrationFailureMemory::stamp_of(rollout);
  std::string const shown = path_text(rollout);
  auto warn = [&](std::string_view message) { outcome.warnings.emplace_back(message); };

  auto const text = read_codex_rollout_text(rollout);
  if (!text) return warn("无法读取");
  auto const facts = scan_codex_rollout(*text, rollout);
  if (facts.records == 0) return warn("无法读取");  // empty or damaged
  auto const& id = facts.session_id;
  if (!id || !is_usable_codex_session_id(*id)) return warn("会话标识无效");

  DataFolderLayout const data_folder(app_data_dir);
  fs::path const file = data_folder.codex_imported_sessions() / fmt::format("{}-{}.jsonl", label, *id);
  fs::path const workspace = data_folder.codex_imported_workspaces() / *id;
  if (!claims.claim(file, group)) {
    outcome.left_for_next_run = true;
    return warn("会话标识与已导入的会话重复");
  }
  auto const indexed = index.find(*id);
  std::optional<std::string> const index_title =
      indexed == index.end() ? std::nullopt : std::optional<std::string>(indexed->second);

  // A second rollout with the id of one converted earlier in this run sees that file in place, as it would
  // in a later run: its data is flushed and it is renamed into place first.
  if (earlier != nullptr && earlier->staged == file) {
    outcome.published_earlier = earlier_index;
    earlier->staged.reset();
    fs::path const staging = codex_staging_path(file);
    UniqueFd data(::open(staging.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!data.valid() || ::fsync(data.get()) != 0) {
      std::string const error = last_os_error_text();
      (void)file_operations().remove_file(staging);
      outcome.earlier_publish_warning = fmt::format("无法同步会话迁移临时文件：{}", error);
    } else if (auto published = publish_codex_staging_file(file); !published) {
      outcome.earlier_publish_warning = published.error();
    }
  }
  if (!is_existing_regular_file(file)) {
    if (auto converted = convert_codex_rollout_file(*text, facts, rollout, file, workspace, index_title,
                                                      CodexFolderSync::StagedForCaller); !converted) {
      return warn(converted.error());
    }
    outcome.staged = file;
    return;
  }
  auto const title = facts.titles.resolve(index_title);
  if (!title) {
    // Nothing to repair, but a second rollout with an id already imported from another one is still told.
    auto const source = imported_session_source(file);
    if (source && *source != shown) warn("会话标识与已导入的会话重复");
    return;
  }
  auto repaired = repair_imported_session_title(file, *title, TitleRepairOptions{.expected_source = shown});
  if (!repaired) return warn(repaired.error());
  if (*repaired == TitleRepairOutcome::OtherSource) warn("会话标识与已导入的会话重复");
}

// The rollouts being converted at once hold each a few times their size (the text, its parse, the output):
// together they stay within a budget, so eight large rollouts are not all in memory at once. A rollout larger
// than the budget runs alone. Nothing waits for long: each holder gives its share back when its rollout is done.
class RolloutMemoryBudget {
 public:
  static constexpr std::uint64_t kBudgetBytes = 512ull * 1024 * 1024;

  class Held {
   public:
    Held(RolloutMemoryBudget& budget, std::uint64_t bytes) : budget_(budget), bytes_(std::min(bytes, kBudgetBytes)) {
      std::unique_lock hold(budget_.lock_);
      budget_.freed_.wait(hold, [&] { return budget_.held_ == 0 || budget_.held_ + bytes_ <= kBudgetBytes; });
      budget_.held_ += bytes_;
    }
    ~Held() {
      {
        std::lock_guard hold(budget_.lock_);
        budget_.held_ -= bytes_;
      }
      budget_.freed_.notify_all();
    }
    Held(Held const&) = delete;
    Held& operator=(Held const&) = delete;

   private:
    RolloutMemoryBudget& budget_;
    std::uint64_t bytes_;
  };

 private:
  std::mutex lock_;
  std::condition_variable freed_;
  std::uint64_t held_ = 0;
};

std::uint64_t rollout_size(fs::path const& rollout) {
  struct stat info {};
  return ::stat(rollout.c_str(), &info) == 0 && info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// Calls `job` for 0 to count - 1 on up to eight threads (the caller's among them), each index once; returns
// when every call has returned. The first exception a call throws ends the work and is thrown here.
template <typename Job>
void run_in_parallel(std::size_t count, Job job) {
  constexpr std::size_t kMaxThreads = 8;
  std::atomic<std::size_t> next = 0;
  std::mutex failure_lock;
  std::exception_ptr failure;
  auto work = [&] {
    try {
      for (std::size_t i = next++; i < count; i = next++) job(i);
    } catch (...) {
      std::lock_guard hold(failure_lock);
      if (!failure) failure = std::current_exception();
      next = count;
    }
  };
  // The cores this process may run on, not all the machine's.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::size_t const cores =
      ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? static_cast<std::size_t>(CPU_COUNT(&allowed)) : 1;
  std::size_t const threads = std::min({std::max<std::size_t>(cores, 1), kMaxThreads, count});
  std::vector<std::thread> workers;
  workers.reserve(threads);  // no growth while threads run: a failed one would end the process
  for (std::size_t i = 1; i < threads; ++i) {
    try {
      workers.emplace_back(work);
    } catch (std::system_error const&) {
      break;  // fewer threads: the work is the same
    }
  }
  work();
  for (auto& worker : workers) worker.join();
  if (failure) std::rethrow_exception(failure);
}

// Rollouts are independent unless they share a session id: those go to one file and are handled one after
// another, in the list's order, by one worker; the others spread over the cores (at most eight threads, the
// caller's among them). The id is taken from each rollout's first lines to plan this; every rollout is then
// read whole by its worker.
void import_rollouts(std::vector<fs::path> const& rollouts, std::vector<bool> const& skipped, std::string_view label,
                     fs::path const& app_data_dir, std::unordered_map<std::string, std::string> const& index,
                     std::vector<RolloutOutcome>& outcomes) {
  std::vector<std::optional<std::string>> ids(rollouts.size());
  run_in_parallel(rollouts.size(), [&](std::size_t i) {
    if (!skipped[i]) ids[i] = peek_codex_session_id(rollouts[i]);
  });
  std::vector<std::vector<std::size_t>> groups;
  std::unordered_map<std::string, std::size_t> group_of_id;
  for (std::size_t i = 0; i < rollouts.size(); ++i) {
    if (skipped[i]) continue;
    auto const& id = ids[i];
    if (id && is_usable_codex_session_id(*id)) {
      auto const [found, added] = group_of_id.try_emplace(*id, groups.size());
      if (!added) {
        groups[found->second].push_back(i);
        continue;
      }
    }
    groups.push_back({i});
  }
  ClaimedFiles claims;
  RolloutMemoryBudget budget;
  run_in_parallel(groups.size(), [&](std::size_t group) {
    RolloutOutcome* earlier = nullptr;
    std::size_t earlier_index = 0;
    for (std::size_t const i : groups[group]) {
      RolloutMemoryBudget::Held const held(budget, rollout_size(rollouts[i]));
      import_rollout(rollouts[i], label, app_data_dir, index, outcomes[i], earlier, earlier_index, claims, group);
      earlier = &outcomes[i];
      earlier_index = i;
    }
  });
}

}  // namespace

std::optional<std::string> collect_codex_rollout_files(fs::path const& folder, std::vector<fs::path>& paths,
                                                       std::size_t max_rollouts) {
  return scan_session_files(folder, paths, max_rollouts,
                            {.unreadable = "无法读取旧版会话目录：", .too_many = "旧版会话数量超过 20,000 条安全上限"});
}

std::unordered_map<std::string, std::string> read_session_index(std::string_view text) {
  std::unordered_map<std::string, std::string> index;
  while (!text.empty()) {
    std::size_t const end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (end == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(end + 1);
    }
    auto const parsed = parse_json(line, JsonReadOptions{.max_depth = 128, .allow_duplicate_keys = true, .byte_array_members = {}});
    if (!parsed) continue;
    auto const id = parsed->find("id");
    auto const name = parsed->find("thread_name");
    if (id == parsed->end() || name == parsed->end() || !id->is_string() || !name->is_string()) continue;
    std::string_view const trimmed_id = trim_unicode_whitespace(id->get_ref<std::string const&>());
    std::string_view const trimmed_name = trim_unicode_whitespace(name->get_ref<std::string const&>());
    if (trimmed_id.empty() || trimmed_name.empty()) continue;
    index.insert_or_assign(std::string(trimmed_id), std::string(trimmed_name));
  }
  return index;
}

SessionMigrationReport run_codex_session_migration(fs::path const& app_data_dir, CodexImportOptions const& options) {
  // The imports land in the sessions folder's ".codex-imported".
  SessionFolderMigration const migrating(DataFolderLayout(app_data_dir).agent_sessions());
  SessionMigrationReport report;
  DataFolderLayout const data_folder(app_data_dir);
  fs::path const marker = data_folder.codex_session_migration_marker();
  if (is_existing_regular_file(marker)) return report;

  // A title repair cut short left its backup in place of a missing file: put back before any rollout's
  // file is looked for, else the session would be converted again under a new id.
  for (auto& failure : settle_title_repairs(data_folder.codex_imported_sessions())) report.warnings.push_back(std::move(failure));

  fs::path const failures_file = data_folder.codex_session_migration_failures();
  auto failures = MigrationFailureMemory::load(failures_file);
  std::error_code ignored;
  bool const had_failures_file = fs::exists(failures_file, ignored);
  PendingCodexImports pending;
  for (auto const& source : kSources) {
    fs::path const home = (data_folder.*source.home)();
    auto const index = load_session_index(home / kCodexSessionIndexName);
    std::vector<fs::path> rollouts;
    for (auto const folder : kRolloutFolders) {
      if (auto warning = collect_codex_rollout_files(home / folder, rollouts, options.max_rollouts_per_home)) {
        report.warnings.push_back(std::move(*warning));
      }
    }
    // Failed before and unchanged since: not read again.
    std::vector<bool> skipped(rollouts.size());
    for (std::size_t i = 0; i < rollouts.size(); ++i) skipped[i] = failures.still_failing(rollouts[i]);
    std::vector<RolloutOutcome> outcomes(rollouts.size());
    import_rollouts(rollouts, skipped, source.label, app_data_dir, index, outcomes);
    for (std::size_t i = 0; i < rollouts.size(); ++i) {
      RolloutOutcome const& outcome = outcomes[i];
      if (auto const earlier = outcome.published_earlier) {
        if (outcome.earlier_publish_warning) {
          warn_about_rollout(rollouts[*earlier], outcomes[*earlier].tried, *outcome.earlier_publish_warning, report,
                             failures);
        } else {
          ++report.migrated;
        }
      }
      for (auto const& warning : outcome.warnings) {
        if (outcome.left_for_next_run) {
          report.warnings.push_back(fmt::format("{}：{}", path_text(rollouts[i]), warning));
        } else {
          warn_about_rollout(rollouts[i], outcome.tried, warning, report, failures);
        }
      }
      if (outcome.staged) pending.add(rollouts[i], *outcome.staged, outcome.tried);
    }
  }
  pending.publish(data_folder.codex_imported_sessions(), report, failures);
  // The renames of this run's new files are made durable together, before the marker can say the run is done.
  if (report.migrated > 0) (void)file_operations().sync_directory(data_folder.codex_imported_sessions());
  if (failures.size() > 0 || had_failures_file) (void)failures.save(failures_file);
  if (report.warnings.empty()) {
    if (auto written = replace_file_content(marker, kCodexMigrationMarkerContent); !written) {
      report.warnings.push_back(fmt::format("无法记录会话迁移状态：{}", written.error()));
    }
  }
  return report;
}

SessionMigrationReport migrate_codex_sessions(AppHandle& app) {
  std::lock_guard hold(import_lock());
  auto const data_folder = resolve_data_folder(app);
  if (!data_folder) {
    SessionMigrationReport report;
    report.warnings.push_back(fmt::format("无法定位应用数据目录：{}", data_folder.error()));
    return report;
  }
  return run_codex_session_migration(data_folder->root());
}

}  // namespace orv
