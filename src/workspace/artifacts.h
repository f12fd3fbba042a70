#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace orv {

class AppHandle;
class PiWorkspaceRegistry;

// Directory entries one bare-name search examines at most.
inline constexpr std::size_t kArtifactSearchEntryLimit = 8000;
// The largest text `save_text_file` writes, in UTF-8 bytes (5 MiB).
inline constexpr std::size_t kSaveTextMaxBytes = 5'242'880;
// The longest relative folder path `open_task_folder` takes, in Unicode scalar values after trimming.
inline constexpr std::size_t kTaskFolderPathMaxChars = 4096;

inline constexpr std::string_view kArtifactOutsideText = "只能访问当前项目中的成果文件";
inline constexpr std::string_view kArtifactNameAmbiguousText = "成果文件名不唯一，请使用完整路径";

// What the artifact commands need from the desktop and from image generation, which live above this folder.
// The program's wiring (shell/artifact_wiring.h) fills every member; tests put fakes in their place.
struct ArtifactServices {
  // The generated-images folder, or nothing without an application data folder.
  std::function<std::optional<std::filesystem::path>(AppHandle&)> generated_images_dir;
  // A PNG, JPEG or WebP file as a data URL, or its failure text.
  std::function<Result<std::string>(std::filesystem::path const&)> load_image_preview;
  // Starts a program from argv without waiting for it; fails with the system error text.
  std::function<Status(std::vector<std::string> const&)> start_detached;
  // Shows an existing folder in the file manager and waits for the desktop's answer.
  std::function<Status(std::string_view)> open_folder;
};

// The folder the interface's artifact paths are relative to: the trimmed `workspace` when it is not blank,
// else the task's standalone workspace (find_artifact_root). Not examined here.
Result<std::filesystem::path> choose_artifact_root(AppHandle& app, std::string_view workspace,
                                                   std::string_view thread_id);

// Appends to `matches` the files named exactly `name` under `folder`, depth first, in listing order. Every
// entry examined counts against `limit` (shared through `counter`); links are never followed; the search
// stops at the second match. Unreadable folders only mean fewer matches.
void find_files_by_name(std::filesystem::path const& folder, std::string const& name, std::size_t& counter,
                        std::vector<std::filesystem::path>& matches,
                        std::size_t limit = kArtifactSearchEntryLimit);

// The canonical path of the artifact that `path_text` names: a path (relative to `root`, or absolute), else a
// bare name searched for under `root`. Only a file inside `root` or inside `images_dir` is answered.
Result<std::filesystem::path> resolve_project_artifact(std::filesystem::path const& root,
                                                       std::optional<std::filesystem::path> const& images_dir,
                                                       std::string_view path_text,
                                                       std::size_t search_limit = kArtifactSearchEntryLimit);

// The command bodies.
Status open_workspace_file(AppHandle& app, ArtifactServices const& services, std::string_view workspace,
                           std::string_view thread_id, std::string_view path);
Status save_workspace_file_copy(AppHandle& app, ArtifactServices const& services, std::string_view workspace,
                                std::string_view thread_id, std::string_view path, std::string_view destination);
Result<std::string> load_workspace_image_job(AppHandle& app, ArtifactServices const& services,
                                             std::string_view workspace, std::string_view thread_id,
                                             std::string_view path);
Status save_text_file(std::string_view destination, std::string_view contents);
Status open_task_folder(PiWorkspaceRegistry const& registry, ArtifactServices const& services,
                        std::string const& thread_id, std::string_view relative_path);

}  // namespace orv
