#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/plugin.h"
#include "support/json.h"
#include "support/minisign.h"
#include "support/result.h"

namespace orv {

// What the updater plugin knows about the update feed: the signed manifest's address and the key that every
// downloaded update must be signed with.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // the manifest ("…/latest.json"); the first one that answers is used
  std::string pubkey;                  // base64 of the minisign public key file
  // Allows plain http for the feed and the downloads. Off in the shipped settings; tests use loopback http.
  bool dangerous_insecure_transport_protocol = false;
  // The manifest's platform key; empty: this build's ("linux-x86_64").
  std::string target;
  // The largest update package accepted.
  std::size_t max_download_bytes = std::size_t{1} << 30;
};

// Reads the "updater" object of the plugin settings: "endpoints" (array of strings), "pubkey" (string) and
// the optional "dangerousInsecureTransportProtocol" (boolean).
Result<UpdaterSettings> parse_updater_settings(Json const& settings);

// This build's platform key in the manifest's "platforms" map ("linux-x86_64").
std::string updater_default_target();

// What the update manifest ("latest.json") offers for one platform.
struct UpdateRelease {
  SemanticVersion version;
  std::string url;
  std::string signature;  // base64 of the minisign signature file
  Json date;              // "pub_date" when it is a string, else null
  Json notes;             // "notes" when it is a string, else null
};

// Reads the manifest's body (the feed's answer, at most 1 MiB): the release for `target`, or nothing when the
// manifest's version is not newer than `current`. Fails with the "updater: ..." text that `check` answers.
Result<std::optional<UpdateRelease>> read_update_manifest(std::string_view body, std::string_view target,
                                                          SemanticVersion const& current);

// The updater plugin with its feed. `check` answers null or the newer release's metadata, `download` fetches
// the package of the release found by the last `check` and keeps it once its signature verifies; installing is
// not available on this platform. The public key is read when the plugin is initialised; a key that cannot
// be read fails the build.
std::unique_ptr<Plugin> updater_plugin(UpdaterSettings settings);

// The verified package that the last successful download of `plugin` (an updater plugin) holds, if any.
struct DownloadedUpdate {
  std::string version;
  std::string bytes;
};
std::optional<DownloadedUpdate> updater_downloaded_update(Plugin const& plugin);

}  // namespace orv
