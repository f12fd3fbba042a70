/*
 * Locates the files and folders handed to the agent runtime: bundled packages, the computer-use
 * helper, its environment variables and the extensions. A path that is missing or cannot be
 * inspected counts as absent and does not raise an error. discover_pi_extensions collects
 * candidates from the data folder, the agent home and the bundled packages, then
 * settle_extension_settings turns them into the sorted and limited result.
 */
#include "agent_runtime/runtime_paths.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "host/app_handle.h"
#include "layout/data_folder_layout.h"
#include "support/file_orderings.h"
#include "support/path_text.h"
#include "support/text.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

// The resolvers of the application answer an empty path when a folder cannot be determined.
bool is_regular_file_followed(fs::path const& path) {
  // The error_code overload answers false for a missing or unreadable path where the other
  // overload could throw.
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
      // Iterating a path with a trailing separator yields an empty last part. Dropping it makes
      // "/a/b/" equal to "/a/b". Links and ".." are not resolved, so two routes to one folder stay
      // different.
      if (!part.empty()) parts.push_back(part);
    }
    return parts;
  };
  return components(left) == components(right);
}

std::vector<std::string> sorted_unique_texts(std::vector<fs::path> paths, std::optional<std::size_t> limit) {
  std::stable_sort(paths.begin(), paths.end(),
                   [](fs::path const& left, fs::path const& right) { return left.native() < right.native(); });
  // std::unique compares neighbours only, so the sort has to come first.
  paths.erase(std::unique(paths.begin(), paths.end(), same_path), paths.end());
  // The cut follows the de-duplication, so removed duplicates take up no places. With a limit of
  // 20 and 23 paths left, the last three in text order are dropped, whichever folder they came
  // from.
  if (limit && paths.size() > *limit) paths.resize(*limit);
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (auto const& path : paths) texts.push_back(path_text(path));
  return texts;
}

}  // namespace

std::optional<fs::path> bundled_node_modules_dir(AppHandle& app) {
  auto const resources = app.resource_dir();
  // Appending to an empty path would give a relative one, which would be looked up in the working
  // directory.
  if (resources.empty()) return std::nullopt;
  auto packages = resources / "pi-runtime" / "node_modules";
  if (!is_directory_followed(packages)) return std::nullopt;
  return packages;
}

std::optional<fs::path> computer_use_helper_program(AppHandle& app) {
  // The resource folder lies beside the program, so its parent is the program's folder, where the build and
  // the installed layout put paneferry.
  if (auto const resources = app.resource_dir(); !resources.empty() && resources.has_parent_path()) {
    auto beside = resources.parent_path() / std::string(kComputerUseHelperName);
    if (is_regular_file_followed(beside)) return beside;
  }
  if (auto const packages = bundled_node_modules_dir(app)) {
    // Index 1 is "@kestrine/pi-computer-use", so reordering kBuiltinExtensionPackages would send
    // this lookup to another package. The slash in the name makes it two folder levels.
    auto packaged = *packages / std::string(kBuiltinExtensionPackages[1]) / "prebuilt" / "linux" /
                    std::string(kComputerUseHelperName);
    if (is_regular_file_followed(packaged)) return packaged;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> computer_use_bridge_env(AppHandle& app) {
  std::vector<std::pair<std::string, std::string>> variables;
  auto const data_folder = DataFolderLayout::of(app);
  // Without a data folder there is no socket path, and the helper is then not looked for either:
  // the list stays empty.
  if (!data_folder.resolved()) return variables;
  variables.emplace_back("PI_CU_SOCKET_PATH", path_text(data_folder.computer_use_socket()));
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
    // A listing that fails part way keeps the entries gathered so far.
    if (error) break;
    auto const& path = iterator->path();
    if (path_text(path.filename()).starts_with('.')) continue;
    // A separate error code keeps a failure on one entry, such as a dangling link, from ending the
    // whole listing.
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
  if (auto const data_folder = DataFolderLayout::of(app); data_folder.resolved()) {
    auto const root = data_folder.pi_extensions();
    roots.push_back(root);
    for (auto& entry : list_extension_entries(root)) paths.push_back(std::move(entry));
  }
  auto const home_root = AgentHomeLayout(agent_home).extensions();
  // The root is recorded even if the folder does not exist; it then simply contributes no entries.
  roots.push_back(home_root);
  for (auto& entry : list_extension_entries(home_root)) paths.push_back(std::move(entry));
  if (auto const packages = bundled_node_modules_dir(app)) {
    for (auto const name : kBuiltinExtensionPackages) {
      auto package = *packages / std::string(name);
      // Packages are added as paths without a root, so extension_roots names only the extensions
      // folders. They also count towards the path limit and get no priority in the cut.
      if (is_directory_followed(package)) paths.push_back(std::move(package));
    }
  }
  return settle_extension_settings(std::move(paths), std::move(roots));
}

ExtensionSettings settle_extension_settings(std::vector<fs::path> paths, std::vector<fs::path> roots) {
  ExtensionSettings settings;
  settings.extension_paths = sorted_unique_texts(std::move(paths), kMaxExtensionPaths);
  // This has to follow the line above, since it reflects the settled list.
  settings.allow_extensions = !settings.extension_paths.empty();
  settings.extension_roots = sorted_unique_texts(std::move(roots), std::nullopt);
  return settings;
}

}  // namespace orv
