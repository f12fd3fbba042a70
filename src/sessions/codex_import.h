#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sessions/omp_session_migration.h"

namespace orv {

class AppHandle;

// The start-up import of the Codex and interpreter homes: every rollout becomes a Pi session file in
// omp-home/sessions/.codex-imported ("<label>-<id>.jsonl"); imported ones only get their title brought up to
// date. A run without a warning leaves the marker and the import never runs again.
inline constexpr std::string_view kCodexMigrationMarkerContent = "codex-home + interpreter-home -> omp-home/sessions\n";
inline constexpr std::string_view kCodexSessionIndexName = "session_index.jsonl";
inline constexpr std::uint64_t kMaxCodexSessionIndexBytes = 32ull * 1024 * 1024;
inline constexpr std::size_t kMaxCodexRolloutsPerHome = 20'000;

struct CodexImportOptions {
  std::size_t max_rollouts_per_home = kMaxCodexRolloutsPerHome;  // lowered by tests
};

SessionMigrationReport migrate_codex_sessions(AppHandle& app);
SessionMigrationReport run_codex_session_migration(std::filesystem::path const& app_data_dir,
                                                   CodexImportOptions const& options = {});

// Appends every file below `folder` (links skipped, depth first) whose extension is exactly "jsonl". A warning
// ends the scan: an unreadable listing, or a list that already held `max_rollouts` paths (the one over stays).
std::optional<std::string> collect_codex_rollout_files(std::filesystem::path const& folder,
                                                       std::vector<std::filesystem::path>& paths,
                                                       std::size_t max_rollouts = kMaxCodexRolloutsPerHome);

// Session id -> thread name of an engine's session index; ids and names trimmed, the last line wins.
std::unordered_map<std::string, std::string> read_session_index(std::string_view text);

}  // namespace orv
