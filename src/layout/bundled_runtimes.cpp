/*
 * Checks that the runtime files exist under the resource folder, builds the child's PATH, and
 * records the environment changes that point a child at them. Locating comes first: the
 * BundledRuntimePaths it returns already holds the joined PATH, which apply_bundled_runtime_env
 * copies into a LaunchEnvironment. Those changes touch nothing until applied_to replays them on an
 * environment. Both PATH builders share one split and one join.
 */
#include "layout/bundled_runtimes.h"

#include <cstdlib>
#include <system_error>

#include "host/app_handle.h"
#include "support/path_text.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

// Links are followed, so a link to a regular file counts. The error_code overload turns a missing
// or unreadable path into false instead of an exception.
bool is_regular_file_followed(fs::path const& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

}  // namespace

std::vector<std::string> split_path_list(std::string_view text, PathListStyle style) {
  std::vector<std::string> entries;
  if (style == PathListStyle::Posix) {
    std::size_t start = 0;
    while (start <= text.size()) {
      auto end = text.find(':', start);
      if (end == std::string_view::npos) end = text.size();
      // Skips empty stretches: "/a::/b:" gives "/a" and "/b".
      if (end > start) entries.emplace_back(text.substr(start, end - start));
      start = end + 1;
    }
    return entries;
  }
  std::string current;
  bool quoted = false;
  for (char const c : text) {
    // Quotes are dropped from the entry, so "x;y";z gives x;y and z. An unclosed quote makes the
    // rest of the text one entry.
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      entries.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // No separator follows the last entry. Empty text therefore gives one empty entry here, but none
  // in the Posix form.
  entries.push_back(std::move(current));
  return entries;
}

Result<std::string> join_path_list(std::vector<std::string> const& entries, PathListStyle style) {
  std::string joined;
  // Testing joined.empty() instead would lose a leading empty Windows entry: {"", "a"} must become
  // ";a". Posix skips empty entries before this flag changes.
  bool first = true;
  for (auto const& entry : entries) {
    if (style == PathListStyle::Posix) {
      if (entry.empty()) continue;
      if (entry.find(':') != std::string::npos) return fail("path segment contains separator `:`");
      if (!first) joined.push_back(':');
      joined += entry;
    } else {
      if (entry.find('"') != std::string::npos) return fail("path segment contains `\"`");
      if (!first) joined.push_back(';');
      if (entry.find(';') != std::string::npos) {
        joined += '"' + entry + '"';
      } else {
        joined += entry;
      }
    }
    first = false;
  }
  return joined;
}

Result<std::string> prepend_skill_runtime_path(std::string const& skill_runtime, std::string const& artifact_runtime,
                                               std::string_view inherited, PathListStyle style) {
  // The two folders are not split, so one holding a separator stays a single entry. In the Posix
  // form a ":" in either makes the join fail.
  std::vector<std::string> entries{skill_runtime, artifact_runtime};
  for (auto& entry : split_path_list(inherited, style)) entries.push_back(std::move(entry));
  return join_path_list(entries, style);
}

Result<std::string> prepend_dws_runtime_path(std::string const& tool_folder, std::string_view base,
                                             PathListStyle style) {
  std::vector<std::string> entries{tool_folder};
  for (auto& entry : split_path_list(base, style)) {
    // Without this test an empty base in the Windows form would leave a trailing ";" after the
    // tool folder.
    if (!entry.empty()) entries.push_back(std::move(entry));
  }
  return join_path_list(entries, style);
}

Result<BundledRuntimePaths> locate_bundled_runtimes(AppHandle& app) {
  auto const resources = app.resource_dir();
  if (resources.empty()) return fail(std::string(kUnknownPathText));
  char const* inherited = std::getenv("PATH");
  return locate_bundled_runtimes_in(resources, inherited ? std::optional<std::string>(inherited) : std::nullopt);
}

Result<BundledRuntimePaths> locate_bundled_runtimes_in(fs::path const& resource_dir,
                                                       std::optional<std::string> const& inherited_path) {
  BundledRuntimePaths runtimes;
  runtimes.artifact_runtime = resource_dir / "artifact-runtime";
  runtimes.artifact_python = runtimes.artifact_runtime / "python3";
  runtimes.skill_runtime = resource_dir / "skill-runtime";

  if (!is_regular_file_followed(runtimes.artifact_python)) return fail(std::string(kBundledRuntimesMissingText));
  for (auto const name : kSkillRuntimeFiles) {
    if (!is_regular_file_followed(runtimes.skill_runtime / name)) {
      return fail(std::string(kBundledRuntimesMissingText));
    }
  }
  auto const python_folder = runtimes.artifact_python.parent_path();
  if (python_folder.empty()) return fail(std::string(kArtifactPythonPathInvalidText));

  auto joined = ORV_TRY(prepend_skill_runtime_path(path_text(runtimes.skill_runtime), path_text(python_folder),
                                                   inherited_path.value_or("")));
  runtimes.path_value = std::move(joined);
  return runtimes;
}

// Works on its own copy. Order matters: a set followed by a remove of the same name leaves it
// absent.
Environment LaunchEnvironment::applied_to(Environment environment) const {
  for (auto const& change : changes_) {
    if (change.value) {
      environment.insert_or_assign(change.name, *change.value);
    } else {
      environment.erase(change.name);
    }
  }
  return environment;
}

void apply_bundled_runtime_env(BundledRuntimePaths const& runtimes, LaunchEnvironment& environment) {
  // An inherited value of either could make the bundled Python load its library or modules from
  // elsewhere.
  environment.remove("PYTHONHOME");
  environment.remove("PYTHONPATH");
  environment.set("ORVENDALE_ARTIFACT_RUNTIME", path_text(runtimes.artifact_runtime));
  environment.set("ORVENDALE_ARTIFACT_PYTHON", path_text(runtimes.artifact_python));
  environment.set("ORVENDALE_SKILL_RUNTIME", path_text(runtimes.skill_runtime));
  environment.set("PI_PY", "1");
  environment.set("PI_JS", "1");
  environment.set("PI_RB", "0");
  environment.set("PI_JL", "0");
  environment.set("PI_PYTHON_SKIP_CHECK", "1");
  environment.set("PYTHONNOUSERSITE", "1");
  environment.set("PYTHONUTF8", "1");
  environment.set("PYTHONIOENCODING", "utf-8");
  environment.set("PYTHONDONTWRITEBYTECODE", "1");
  // Replaces PATH outright; path_value already ends with the inherited entries.
  environment.set("PATH", runtimes.path_value);
}

}  // namespace orv
