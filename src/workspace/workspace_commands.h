#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace orv {


// The interface lists, reads and writes the files of the project a task works on. Everything stays inside
// the canonical project folder and within fixed limits, and all file work runs on the blocking pool.

inline constexpr std::size_t kMaxListedWorkspaceFiles = 800;
inline constexpr std::uint64_t kMaxReadWorkspaceFileBytes = 524'288;
inline constexpr std::size_t kMaxWrittenWorkspaceFileBytes = 4'194'304;
// Folders never descended into when listing (a file of one of these names is still listed).
inline constexpr auto kSkippedWorkspaceFolderNames = std::to_array<std::string_view>(
    {".git", "dist", ".next", ".venv", "venv", "target", ".cache", "build", "__pycache__", "node_modules"});

inline constexpr std::string_view kWorkspaceNotFolderText = "工作区不是有效目录";
inline constexpr std::string_view kReadOutsideProjectText = "只能引用当前项目中的文件";
inline constexpr std::string_view kReadTooLargeText = "引用文件不能超过 512KB";
inline constexpr std::string_view kReadBinaryText = "暂不支持引用二进制文件";
inline constexpr std::string_view kWriteOutsideProjectText = "只能写入当前项目目录";
inline constexpr std::string_view kWriteTooLargeText = "写入文件不能超过 4MB";

// The project's files as "/"-separated paths relative to the canonical workspace, sorted bytewise: at most
// 800, taken in the order the walk finds them. Links are neither listed nor followed; the skipped folders
// are not entered. Unreadable folders and entries are passed over silently.
Result<std::vector<std::string>> list_workspace_files(std::string_view workspace);

// The text of one project file (the path trimmed; links resolved, the result must lie inside the project):
// at most 512 KiB of UTF-8 without NUL and with few control characters.
Result<std::string> read_workspace_file(std::string_view workspace, std::string_view path);

// Writes `content` (at most 4 MiB) to a file of the project, creating missing folders. The relative path
// may hold plain names and "." only. Nothing is created or written outside the project: missing folders are
// made below a canonical ancestor inside it, an existing target must resolve to a regular file inside it, and
// a new file is created from its folder's descriptor without following links.
Status write_workspace_file(std::string_view workspace, std::string_view path, std::string_view content);

}  // namespace orv
