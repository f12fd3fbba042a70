#include "agent_runtime/runtime_paths.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "host/app_handle.h"
#include "skills/file_orderings.h"
#include "support/text.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

// The resolvers of the application answer an empty path when a folder cannot be determined.
bool is_regular_file_followed(fs::path const& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

bool is_directory_followed(fs::path const& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// Equal as paths: component by component, so a trailing or doubled separator makes no difference.
bool same_path(fs::path const& left, fs::path const& right) {
  auto components = [](fs::path const& path) {
    std::vector<fs::path> parts;
    for (auto const& part : path) {
      if (!part.empty()) parts.push_back(part);
    }
    return parts;
  };
  return components(left) == components(right);
}

std::vector<std::string> sorted_unique_texts(std::vector<fs::path> paths, std::optional<std::size_t> limit) {
  std::stable_sort(paths.begin(), paths.end(),
                   [](fs::path const& left, fs::path const& right) { return left.native() < right.native(); });
  paths.erase(std::unique(paths.begin(), paths.end(), same_path), paths.end());
  if (limit && paths.size() > *limit) paths.resize(*limit);
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (auto const& path : paths) texts.push_back(path_text(path));
  return texts;
}

}  // namespace

Result<fs::path> resolve_omp_home(AppHandle& app) {
  auto const app_data = app.app_data_dir();
  if (app_data.empty()) return fail(std::string(kUnknownPathText));
  return app_data / kOmpHomeDirName;
}

fs::path strip_verbatim_prefix(fs::path path) {
  std::string const& text = path.native();
  constexpr std::string_view kVerbatimUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatim = "\\\\?\\";
  if (text.size() >= kVerbatimUnc.size() && text.starts_with(kVerbatimUnc)) {
    return fs::path("\\\\" + text.substr(kVerbatimUnc.size()));
  }
  if (text.size() >= kVerbatim.size() && text.starts_with(kVerbatim)) {
    return fs::path(text.substr(kVerbatim.size()));
  }
  return path;
}

std::string path_text(fs::path const& path) { return utf8_lossy(path.native()); }

std::vector<std::string> split_path_list(std::string_view text, PathListStyle style) {
  std::vector<std::string> entries;
  if (style == PathListStyle::Posix) {
    std::size_t start = 0;
    while (start <= text.size()) {
      auto end = text.find(':', start);
      if (end == std::string_view::npos) end = text.size();
      if (end > start) entries.emplace_back(text.substr(start, end - start));
      start = end + 1;
    }
    return entries;
  }
  std::string current;
  bool quoted = false;
  for (char const c : text) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      entries.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  entries.push_back(std::move(current));
  return entries;
}

Result<std::string> join_path_list(std::vector<std::string> const& entries, PathListStyle style) {
  std::string joined;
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
  std::vector<std::string> entries{skill_runtime, artifact_runtime};
  for (auto& entry : split_path_list(inherited, style)) entries.push_back(std::move(entry));
  return join_path_list(entries, style);
}

Result<std::string> prepend_dws_runtime_path(std::string const& tool_folder, std::string_view base,
                                             PathListStyle style) {
  std::vector<std::string> entries{tool_folder};
  for (auto& entry : split_path_list(base, style)) {
    if (!entry.empty()) entries.push_back(std::move(entry));
  }
  return join_path_list(entries, style);
}

std::optional<fs::path> bundled_node_modules_dir(AppHandle& app) {
  auto const resources = app.resource_dir();
  if (resources.empty()) return std::nullopt;
  auto packages = resources / "pi-runtime" / "node_modules";
  if (!is_directory_followed(packages)) return std::nullopt;
  return packages;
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

  auto joined = prepend_skill_runtime_path(path_text(runtimes.skill_runtime), path_text(python_folder),
                                           inherited_path.value_or(""));
  if (!joined) return fail(joined.error());
  runtimes.path_value = std::move(*joined);
  return runtimes;
}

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
  environment.set("PATH", runtimes.path_value);
}

std::optional<fs::path> computer_use_helper_program(AppHandle& app) {
  // The resource folder lies beside the program, so its parent is the program's folder, where the build and
  // the installed layout put paneferry.
  if (auto const resources = app.resource_dir(); !resources.empty() && resources.has_parent_path()) {
    auto beside = resources.parent_path() / std::string(kComputerUseHelperName);
    if (is_regular_file_followed(beside)) return beside;
  }
  if (auto const packages = bundled_node_modules_dir(app)) {
    auto packaged = *packages / std::string(kBuiltinExtensionPackages[1]) / "prebuilt" / "linux" /
                    std::string(kComputerUseHelperName);
    if (is_regular_file_followed(packaged)) return packaged;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> computer_use_bridge_env(AppHandle& app) {
  std::vector<std::pair<std::string, std::string>> variables;
  auto const app_data = app.app_data_dir();
  if (app_data.empty()) return variables;
  variables.emplace_back("PI_CU_SOCKET_PATH", path_text(app_data / "pi-computer-use" / "bridge.sock"));
  if (auto const helper = computer_use_helper_program(app)) {
    variables.emplace_back("PI_COMPUTER_USE_WINDOWS_HELPER_PATH", path_text(*helper));
  }
  return variables;
}

std::vector<fs::path> list_extension_entries(fs::path const& folder) {
  std::vector<fs::path> entries;
  std::error_code error;
  fs::directory_iterator iterator(folder, error);
  if (error) return entries;
  for (; iterator != fs::directory_iterator(); iterator.increment(error)) {
    if (error) break;
    auto const& path = iterator->path();
    if (path_text(path.filename()).starts_with('.')) continue;
    std::error_code kind_error;
    auto const status = fs::status(path, kind_error);  // links followed
    if (kind_error) continue;
    if (fs::is_directory(status) || fs::is_regular_file(status)) entries.push_back(path);
  }
  // The runtime loads extensions in this order, so it must not depend on the file system's listing order.
  std::ranges::stable_sort(entries, path_less);
  return entries;
}

ExtensionSettings discover_pi_extensions(AppHandle& app, fs::path const& agent_home) {
  std::vector<fs::path> paths;
  std::vector<fs::path> roots;
  if (auto const app_data = app.app_data_dir(); !app_data.empty()) {
    auto const root = app_data / "pi-home" / "extensions";
    roots.push_back(root);
    for (auto& entry : list_extension_entries(root)) paths.push_back(std::move(entry));
  }
  auto const home_root = agent_home / "extensions";
  roots.push_back(home_root);
  for (auto& entry : list_extension_entries(home_root)) paths.push_back(std::move(entry));
  if (auto const packages = bundled_node_modules_dir(app)) {
    for (auto const name : kBuiltinExtensionPackages) {
      auto package = *packages / std::string(name);
      if (is_directory_followed(package)) paths.push_back(std::move(package));
    }
  }
  return settle_extension_settings(std::move(paths), std::move(roots));
}

ExtensionSettings settle_extension_settings(std::vector<fs::path> paths, std::vector<fs::path> roots) {
  ExtensionSettings settings;
  settings.extension_paths = sorted_unique_texts(std::move(paths), kMaxExtensionPaths);
  settings.allow_extensions = !settings.extension_paths.empty();
  settings.extension_roots = sorted_unique_texts(std::move(roots), std::nullopt);
  return settings;
}

}  // namespace orv
