#pragma once

#include <array>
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

inline constexpr std::string_view kBundledRuntimesMissingText =
    "内置文档运行时或 Skill 运行桥接缺失，请重新安装 Orvendale";
inline constexpr std::string_view kArtifactPythonPathInvalidText = "内置文档运行时路径无效";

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

}  // namespace orv
