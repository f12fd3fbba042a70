#include "sessions/codex_import.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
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
    targets_.insert(target.native());
    files_.push_back(File{rollout, target, tried});
  }
  bool contains(fs::path const& target) const { return targets_.contains(target.native()); }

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
    targets_.clear();
  }

 private:
  struct File {
    fs::path rollout;
    fs::path target;
    std::optional<MigrationFailureMemory::Stamp> tried;
  };
  std::vector<File> files_;
  std::unordered_set<std::string> targets_;
};

// One rollout of a home: converted when its file does not exist yet, else its title repaired.
void import_rollout(fs::path const& rollout, std::string_view label, DataFolderLayout const& data_folder,
                    std::unordered_map<std::string, std::string> const& index, SessionMigrationReport& report,
                    MigrationFailureMemory& failures, PendingCodexImports& pending) {
  if (failures.still_failing(rollout)) return;  // failed before and unchanged since: not read again
  auto const tried = MigrationFailureMemory::stamp_of(rollout);
  std::string const shown = path_text(rollout);
  auto warn = [&](std::string_view message) { warn_about_rollout(rollout, tried, message, report, failures); };

  auto const records = read_codex_rollout(rollout);
  if (!records) return warn("无法读取");
  auto const id = codex_rollout_session_id(*records, rollout);
  if (!id || !is_usable_codex_session_id(*id)) return warn("会话标识无效");

  fs::path const file = data_folder.codex_imported_sessions() / fmt::format("{}-{}.jsonl", label, *id);
  fs::path const workspace = data_folder.codex_imported_workspaces() / *id;
  auto const indexed = index.find(*id);
  std::optional<std::string> const index_title =
      indexed == index.end() ? std::nullopt : std::optional<std::string>(indexed->second);

  // A second rollout with the id of one converted earlier in this run sees that file in place, as it would
  // in a later run.
  if (pending.contains(file)) pending.publish(file.parent_path(), report, failures);
  if (!is_existing_regular_file(file)) {
    if (auto converted = convert_codex_rollout_records(*records, rollout, file, workspace, index_title,
                                                         CodexFolderSync::StagedForCaller); !converted) {
      return warn(converted.error());
    }
    pending.add(rollout, file, tried);
    return;
  }
  auto const title = resolve_codex_session_title(*records, index_title);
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
    auto const id = json_string_field(*parsed, "id");
    auto const name = json_string_field(*parsed, "thread_name");
    if (!id || !name) continue;
    std::string_view const trimmed_id = trim_unicode_whitespace(*id);
    std::string_view const trimmed_name = trim_unicode_whitespace(*name);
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
    for (auto const& rollout : rollouts) {
      import_rollout(rollout, source.label, data_folder, index, report, failures, pending);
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
