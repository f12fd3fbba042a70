#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace orv {

class AppHandle;

inline constexpr std::size_t kMaxExtensionPaths = 20;

// The packages of {resources}/pi-runtime/node_modules that are always offered to the runtime as extensions.
inline constexpr std::array<std::string_view, 2> kBuiltinExtensionPackages = {"corvel-pi", "@kestrine/pi-computer-use"};

// {resources}/pi-runtime/node_modules when it is a folder.
std::optional<std::filesystem::path> bundled_node_modules_dir(AppHandle& app);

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
// the folder cannot be listed. Sorted by path_less (support/file_orderings.h).
std::vector<std::filesystem::path> list_extension_entries(std::filesystem::path const& folder);

// Searches {app data}/pi-home/extensions and {agent home}/extensions, adds the built-in extension packages.
ExtensionSettings discover_pi_extensions(AppHandle& app, std::filesystem::path const& agent_home);
// The sorting, de-duplication and cut of the discovery, given the found paths and roots.
ExtensionSettings settle_extension_settings(std::vector<std::filesystem::path> paths,
                                            std::vector<std::filesystem::path> roots);

}  // namespace orv
