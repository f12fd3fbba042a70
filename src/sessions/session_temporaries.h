#pragma once

#include <cstddef>
#include <filesystem>

namespace orv {

// The session files are replaced and created through siblings of the one temporary-name scheme
// (temporary_sibling_path), in whichever subfolder of the sessions folder the file lies; the data folder's
// own start-up sweep looks only at its top. This settles the whole sessions tree: a session file missing
// beside a backup left by an interrupted replacement gets it back, then the staged and backup siblings (and
// the temporaries of earlier versions) last changed before `older_than` are removed. Best effort: failures
// are ignored, and the walk stops after `max_entries` entries.
inline constexpr std::size_t kSessionSweepMaxEntries = 200'000;
void sweep_session_temporaries(std::filesystem::path const& sessions_dir, std::filesystem::file_time_type older_than,
                               std::size_t max_entries = kSessionSweepMaxEntries);

}  // namespace orv
