#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "skills/marketplace_download_state.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

class AppHandle;

// The largest package accepted, declared or streamed.
inline constexpr std::uint64_t kMaxMarketplacePackageBytes = 52428800;
inline constexpr std::string_view kMarketplaceMarkerFile = ".orvendale-market-sha256";

struct MarketplaceInstallResult {
  std::string id;
  std::string name;
  std::string path;
  std::string sha256;
  bool downloaded = false;
};
// Keys in the order id, name, path, sha256, downloaded.
OrderedJson to_json(MarketplaceInstallResult const& result);

// Installs the public skill `id` as "orvendale-market-<id>" in the agent home's skills folder, unless the
// folder is sound and its marker holds `sha256` byte for byte. The package is streamed to a file beside a
// staging folder, checked against `sha256` (either case), unpacked and swapped in; on failure both are gone
// and the earlier installation stays.
Result<MarketplaceInstallResult> install_public_skill(AppHandle& app, std::string_view id, std::string_view name,
                                                      std::string_view sha256);

// The download, checks, unpacking, marker and swap of install_public_skill.
Status download_public_skill_package(std::string_view id, std::string_view sha256,
                                     std::filesystem::path const& package, std::filesystem::path const& staging,
                                     std::string_view name, std::filesystem::path const& installed);

}  // namespace orv
