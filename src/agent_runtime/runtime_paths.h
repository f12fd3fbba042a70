#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/result.h"

namespace orv {

class AppHandle;

inline constexpr std::string_view kOmpHomeDirName = "omp-home";
inline constexpr std::string_view kBundledRuntimesMissingText =
    "内置文档运行时或 Skill 运行桥接缺失，请重新安装 Orvendale";
inline constexpr std::string_view kArtifactPythonPathInvalidText = "内置文档运行时路径无效";
inline constexpr std::size_t kMaxExtensionPaths = 20;

// The packages of {resources}/pi-runtime/node_modules that are always offered to the runtime as extensions.
inline constexpr std::array<std::string_view, 2> kBuiltinExtensionPackages = {"corvel-pi", "@kestrine/pi-computer-use"};

// {app data}/omp-home, or the text of the failed app data resolution. Creates nothing.
Result<std::filesystem::path> resolve_omp_home(AppHandle& app);

// "\\?\C:\x" -> "C:\x" and "\\?\UNC\srv\x" -> "\\srv\x"; any other path comes back as given. Paths here never
// carry such a prefix; stored paths written elsewhere may.
std::filesystem::path strip_verbatim_prefix(std::filesystem::path path);

// The UTF-8 text of a path, invalid sequences replaced by U+FFFD.
std::string path_text(std::filesystem::path const& path);

// How a PATH-like list is split and joined. Windows: ";" separates, a double quote opens or closes a stretch
// in which ";" does not separate, empty entries are kept, an entry holding ";" is written quoted and one
// holding a double quote cannot be written. Posix: ":" separates with no quoting; an entry holding ":" cannot
// be written and empty entries are dropped, because an empty entry would put the current folder on the path.
enum class PathListStyle { Windows, Posix };
inline constexpr PathListStyle kPlatformPathListStyle = PathListStyle::Posix;

std::vector<std::string> split_path_list(std::string_view text, PathListStyle style);
Result<std::string> join_path_list(std::vector<std::string> const& entries, PathListStyle style);

// PATH values for children that run programs of the resource folder: the given folders first, then the split
// entries of an existing value. The skill runtime variant (the agent runtime child: skill runtime, then
// artifact runtime, then the inherited PATH) keeps empty entries in the Windows form; the tool variant (the
// DingTalk Workspace tool's folder before a base PATH) drops them in both forms. The join's failure is the
// only failure.
Result<std::string> prepend_skill_runtime_path(std::string const& skill_runtime, std::string const& artifact_runtime,
                                               std::string_view inherited, PathListStyle style = kPlatformPathListStyle);
Result<std::string> prepend_dws_runtime_path(std::string const& tool_folder, std::string_view base,
                                             PathListStyle style = kPlatformPathListStyle);

// The document runtime and the skill bridge of the resource folder, and the PATH the child gets.
struct BundledRuntimePaths {
  std::filesystem::path artifact_runtime;  // {resources}/artifact-runtime
  std::filesystem::path artifact_python;   // {resources}/artifact-runtime/python3
  std::filesystem::path skill_runtime;     // {resources}/skill-runtime
  std::string path_value;                  // skill_runtime, the folder of artifact_python, the inherited PATH
};

// The files of the skill bridge that must be present in skill_runtime, in the order they are checked.
inline constexpr std::array<std::string_view, 6> kSkillRuntimeFiles = {
    "orvendale-skill", "python", "python3", "run_skill_script.py", "python_proxy.py", "skill_runtime.py"};

// {resources}/pi-runtime/node_modules when it is a folder.
std::optional<std::filesystem::path> bundled_node_modules_dir(AppHandle& app);

// Checks the bundled runtime files and builds the PATH value from the program's own PATH, read now.
Result<BundledRuntimePaths> locate_bundled_runtimes(AppHandle& app);
// The same for a given resource folder and inherited PATH (absent counts as empty).
Result<BundledRuntimePaths> locate_bundled_runtimes_in(std::filesystem::path const& resource_dir,
                                                       std::optional<std::string> const& inherited_path);

// The changes made to the inherited environment of a runtime child, kept in the order they were made.
// Names are case-sensitive here: a later change of the same name replaces an earlier one.
class LaunchEnvironment {
 public:
  struct Change {
    std::string name;
    std::optional<std::string> value;  // empty = removed
    friend bool operator==(Change const&, Change const&) = default;
  };

  void set(std::string name, std::string value) { changes_.push_back({std::move(name), std::move(value)}); }
  void remove(std::string name) { changes_.push_back({std::move(name), std::nullopt}); }

  std::vector<Change> const& changes() const { return changes_; }
  // The inherited environment with every change applied in order.
  Environment applied_to(Environment environment) const;

 private:
  std::vector<Change> changes_;
};

// PYTHONHOME and PYTHONPATH removed, the runtime folders, the fixed interpreter switches and PATH.
void apply_bundled_runtime_env(BundledRuntimePaths const& runtimes, LaunchEnvironment& environment);

inline constexpr std::string_view kComputerUseHelperName = "paneferry";

// The computer-use helper program: `paneferry` beside the program (the folder that holds the resource folder),
// else the one prebuilt in the computer-use extension package; nothing when neither is a regular file.
std::optional<std::filesystem::path> computer_use_helper_program(AppHandle& app);

// PI_CU_SOCKET_PATH when the app data folder resolves, then PI_COMPUTER_USE_WINDOWS_HELPER_PATH when the
// computer-use helper program is present.
std::vector<std::pair<std::string, std::string>> computer_use_bridge_env(AppHandle& app);

struct ExtensionSettings {
  std::vector<std::string> extension_paths;  // sorted by text, without duplicates, at most kMaxExtensionPaths
  bool allow_extensions = false;             // extension_paths is not empty
  std::vector<std::string> extension_roots;  // the extensions folders searched, sorted, without duplicates
};

// The folders and regular files (links followed) of `folder` whose names do not begin with "."; nothing when
// the folder cannot be listed. Sorted by path_less (skills/file_orderings.h).
std::vector<std::filesystem::path> list_extension_entries(std::filesystem::path const& folder);

// Searches {app data}/pi-home/extensions and {agent home}/extensions, adds the built-in extension packages.
ExtensionSettings discover_pi_extensions(AppHandle& app, std::filesystem::path const& agent_home);
// The sorting, de-duplication and cut of the discovery, given the found paths and roots.
ExtensionSettings settle_extension_settings(std::vector<std::filesystem::path> paths,
                                            std::vector<std::filesystem::path> roots);

}  // namespace orv
