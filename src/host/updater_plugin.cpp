/*
 * Looks for a newer release in the configured feeds, downloads its package and keeps the bytes in
 * memory once their minisign signature verifies; installing is answered with an error. Commands
 * run as jobs on the shared blocking pool, against a state object that the plugin and the jobs own
 * together. check stores the release it found under a new rid, and download works only from that
 * stored release, so a check has to come first. The mutex guards the client, the rid counter, the
 * found release and the package, and is not held during a transfer. Settings, key and current
 * version are filled in by initialize and only read by the commands.
 */
#include "host/updater_plugin.h"

#include <cstdint>
#include <mutex>
#include <utility>

#include "host/process_plugin.h"
#include "support/base64.h"
#include "support/http_client.h"
#include "support/thread_pool.h"

namespace orv {
namespace {

constexpr std::string_view kNotAvailable = "updater: installing updates is not available on this platform";
// 1 << 20 is 1,048,576 bytes. It caps the response, and read_update_manifest tests it again for
// callers that bring their own text.
constexpr std::size_t kMaxManifestBytes = 1 << 20;

// The span borrows the text's memory and must not outlive it.
std::span<std::uint8_t const> bytes_of(std::string_view text) {
  return {reinterpret_cast<std::uint8_t const*>(text.data()), text.size()};
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string describe(HttpError const& error) {
  return error.message.empty() ? std::string("the transfer failed") : error.message;
}

// A release that `check` found newer than the running version.
struct FoundUpdate {
  // Handed-out ids start at 1, so 0 never names a found release.
  std::int64_t rid = 0;
  std::string version;
  std::string url;
  std::string signature;  // base64 of the minisign signature file
};

// Held by shared_ptr so that a job still running on the pool keeps it alive after the plugin is
// gone.
struct UpdaterState {
  UpdaterSettings settings;
  std::optional<MinisignPublicKey> key;
  SemanticVersion current;

  std::mutex mutex;
  std::optional<HttpClient> client;
  std::int64_t next_rid = 1;
  std::optional<FoundUpdate> found;
  std::optional<DownloadedUpdate> downloaded;

  // Builds the client on first use. A failed build stores nothing, so the next command tries
  // again. The caller gets its own HttpClient object and uses it without the lock.
  Result<HttpClient> http() {
    std::lock_guard lock(mutex);
    if (!client) {
      auto built = HttpClient::build(HttpClientOptions{});
      if (!built) return fail("updater: " + built.error());
      client = std::move(*built);
    }
    return *client;
  }

  // Applied to the address asked for and again to the one the response came from. The insecure
  // setting adds only http; any other scheme is refused either way.
  Status check_transport(std::string_view url) const {
    if (starts_with_ascii_nocase(url, "https://")) return ok();
    if (settings.dangerous_insecure_transport_protocol && starts_with_ascii_nocase(url, "http://")) return ok();
    return fail("updater: the update address must use https: " + std::string(url));
  }

  // The endpoints are tried in order and the first one that answers decides. Only a failed fetch
  // moves on to the next; a manifest that arrives but cannot be read ends the check with its
  // error.
  Result<Json> check(Json const& args) {
    if (settings.endpoints.empty()) return fail("updater: no update endpoint is configured");
    std::string target = settings.target.empty() ? updater_default_target() : settings.target;
    if (args.is_object() && args.contains("target") && args["target"].is_string()) {
      // A target in the command's arguments wins over the settings, which win over the built-in
      // default.
      target = args["target"].get<std::string>();
    }
    auto client = ORV_TRY(http());

    std::string last_error;
    for (auto const& endpoint : settings.endpoints) {
      auto answer = fetch_manifest(client, endpoint);
      if (!answer) {
        last_error = answer.error();
        continue;
      }
      // An empty answer (204) is turned into "no release" here, so that both cases share the
      // branch below.
      auto release = ORV_TRY(*answer ? read_update_manifest(**answer, target, current)
                                     : Result<std::optional<UpdateRelease>>(std::optional<UpdateRelease>()));
      std::lock_guard lock(mutex);
      if (!release) {  // 204, or nothing newer: the feed has nothing to offer
        found.reset();
        return Json(nullptr);
      }
      // Each check that finds something takes a new rid, even for the same version. If two checks
      // return 1 and then 2, a download that asks for rid 1 is refused.
      FoundUpdate update{next_rid++, release->version.to_string(), std::move(release->url),
                         std::move(release->signature)};
      // A package kept from an earlier find must not be taken for the release stored next.
      downloaded.reset();
      found = update;
      return Json{{"rid", update.rid},
                  {"version", update.version},
                  {"currentVersion", current.to_string()},
                  {"date", release->date},
                  {"body", release->notes}};
    }
    // Reached only when every endpoint failed. The list is not empty, so this holds the last one's
    // reason.
    return fail(last_error);
  }

  // The manifest's body, or nullopt when the feed answers 204 No Content.
  Result<std::optional<std::string>> fetch_manifest(HttpClient const& client, std::string const& endpoint) const {
    ORV_TRY(check_transport(endpoint));
    HttpRequest request = HttpRequest::get(endpoint);
    request.header("Accept", "application/json");
    request.max_body_bytes = kMaxManifestBytes;
    auto response = client.send(std::move(request));
    if (!response) return fail("updater: could not fetch the update manifest: " + describe(response.error()));
    // Redirects may have led elsewhere, so an https address that ended on plain http is refused
    // here unless the settings allow it.
    ORV_TRY(check_transport(response->final_url));
    // Tested before the range below, because 204 also lies within 200 to 299 and its empty body
    // would then fail as JSON.
    if (response->status == 204) return std::optional<std::string>();
    if (response->status < 200 || response->status > 299) {
      return fail("updater: the update feed answered with status " + std::to_string(response->status));
    }
    return std::optional<std::string>(std::move(response->body));
  }

  // Fetches the found release and stores it only after its signature verifies; each failure before
  // that leaves the package kept so far as it was.
  Status download(Json const& args) {
    std::optional<FoundUpdate> update;
    {
      std::lock_guard lock(mutex);
      // Working on a copy lets another check replace `found` during the transfer without changing
      // the address or signature used here.
      update = found;
    }
    if (!update) return fail("updater: no update has been found; check for updates first");
    // A missing or null rid means the release found last. A rid that is present must be an integer
    // and match, so 2.0 or "2" is refused even when the current one is 2.
    if (args.is_object() && args.contains("rid") && !args["rid"].is_null() &&
        (!args["rid"].is_number_integer() || args["rid"].get<std::int64_t>() != update->rid)) {
      return fail("updater: the update asked for is no longer current; check for updates again");
    }
    // Tested before the transfer, since a package that cannot be verified would be fetched for
    // nothing.
    if (!key) return fail("updater: no update public key is configured");
    ORV_TRY(check_transport(update->url));
    auto client = ORV_TRY(http());

    HttpRequest request = HttpRequest::get(update->url);
    request.header("Accept", "application/octet-stream");
    request.max_body_bytes = settings.max_download_bytes;
    auto response = client.send(std::move(request));
    if (!response) return fail("updater: could not download the update: " + describe(response.error()));
    ORV_TRY(check_transport(response->final_url));
    if (response->status < 200 || response->status > 299) {
      return fail("updater: the update download answered with status " + std::to_string(response->status));
    }

    // The manifest carries the whole minisign signature file as base64, so it is decoded first and
    // parsed as text after that.
    auto signature_file = base64_decode_strict(update->signature);
    if (!signature_file) return fail("updater: the update's signature is not valid base64: " + signature_file.error());
    auto signature = parse_minisign_signature(
        std::string_view(reinterpret_cast<char const*>(signature_file->data()), signature_file->size()));
    if (!signature) return fail("updater: the update's signature cannot be read: " + signature.error());
    // The signature covers the exact bytes received, so the body must reach this call unchanged.
    if (auto verified = minisign_verify(*key, *signature, bytes_of(response->body)); !verified) {
      return fail("updater: the update is refused, its signature does not verify: " + verified.error());
    }

    std::lock_guard lock(mutex);
    // The version comes from the copy taken at the start and so belongs to these bytes, whatever
    // `found` holds by now.
    downloaded = DownloadedUpdate{update->version, std::move(response->body)};
    return ok();
  }
};

class UpdaterPlugin : public Plugin {
 public:
  explicit UpdaterPlugin(UpdaterSettings settings) : state_(std::make_shared<UpdaterState>()) {
    state_->settings = std::move(settings);
  }

  std::string_view name() const override { return "updater"; }

  Result<std::optional<int>> initialize(PluginInit const& init) override {
    // check compares the manifest's version with this one, so it must be set before the first
    // command runs.
    state_->current = init.context.package.version;
    // A plugin created without a feed takes the configured one (the "updater" plugin settings).
    if (state_->settings.endpoints.empty()) {
      if (auto configured = init.context.config.plugins.find("updater"); configured != init.context.config.plugins.end()) {
        auto parsed = ORV_TRY(parse_updater_settings(configured->second));
        state_->settings.endpoints = parsed.endpoints;
        // A key passed in by the program's code wins over the configured one.
        if (state_->settings.pubkey.empty()) state_->settings.pubkey = parsed.pubkey;
      }
    }
    // Like the signature, the key is a base64-encoded minisign file. A malformed one fails the
    // plugin's start, while an empty one is accepted: check still works then and download refuses.
    if (!state_->settings.pubkey.empty()) {
      auto file = base64_decode_strict(state_->settings.pubkey);
      if (!file) return fail("updater: the update public key is not valid base64: " + file.error());
      auto key = parse_minisign_public_key(std::string_view(reinterpret_cast<char const*>(file->data()), file->size()));
      if (!key) return fail("updater: the update public key cannot be read: " + key.error());
      state_->key = *key;
    }
    return std::optional<int>();
  }

  void handle_command(std::string_view command, Json const& args, CommandReply reply) override {
    if (command == "install") {
      reply(fail(std::string(kNotAvailable)));
      return;
    }
    // Other names go to the base class. After this test, a command in the job below that is
    // neither "check" nor "download" can only be "download_and_install".
    if (command != "check" && command != "download" && command != "download_and_install") {
      Plugin::handle_command(command, args, std::move(reply));
      return;
    }
    // Network work stays off the command thread.
    BlockingPool::shared().post([state = state_, command = std::string(command), args, reply = std::move(reply)] {
      if (command == "check") {
        reply(state->check(args));
        return;
      }
      auto downloaded = state->download(args);
      if (!downloaded) {
        reply(fail(std::move(downloaded.error())));
      } else if (command == "download") {
        reply(Json(nullptr));
      } else {
        // download_and_install has fetched and verified the package by now, and it stays available
        // through downloaded() although the reply is an error.
        reply(fail(std::string(kNotAvailable)));
      }
    });
  }

  // Returns a copy made under the lock, package bytes included, so a later check or download
  // cannot change what the caller holds.
  std::optional<DownloadedUpdate> downloaded() const {
    std::lock_guard lock(state_->mutex);
    return state_->downloaded;
  }

 private:
  std::shared_ptr<UpdaterState> state_;
};

}  // namespace

// "endpoints" and "pubkey" must be present with the right type, though an empty array or string
// passes. Members other than the three read here are ignored.
Result<UpdaterSettings> parse_updater_settings(Json const& settings) {
  if (!settings.is_object()) return fail("updater settings: not an object");
  UpdaterSettings parsed;
  auto endpoints = settings.find("endpoints");
  if (endpoints == settings.end() || !endpoints->is_array()) return fail("updater settings: \"endpoints\" is not an array");
  for (auto const& endpoint : *endpoints) {
    if (!endpoint.is_string()) return fail("updater settings: an endpoint is not a string");
    parsed.endpoints.push_back(endpoint.get<std::string>());
  }
  auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end() || !pubkey->is_string()) return fail("updater settings: \"pubkey\" is not a string");
  parsed.pubkey = pubkey->get<std::string>();
  // Optional: when it is absent the default of UpdaterSettings stays, but a value of the wrong
  // type is an error and not read as false.
  if (auto insecure = settings.find("dangerousInsecureTransportProtocol"); insecure != settings.end()) {
    if (!insecure->is_boolean()) return fail("updater settings: \"dangerousInsecureTransportProtocol\" is not a boolean");
    parsed.dangerous_insecure_transport_protocol = insecure->get<bool>();
  }
  return parsed;
}

// Chosen when the program is compiled, and looked up as a key of the manifest's "platforms"
// object, so the feed must use these exact names.
std::string updater_default_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

// An empty optional means that the feed offers nothing newer; an error means that the manifest
// cannot be used.
Result<std::optional<UpdateRelease>> read_update_manifest(std::string_view body, std::string_view target_name,
                                                          SemanticVersion const& current) {
  if (body.size() > kMaxManifestBytes) return fail("updater: the update manifest is too large");
  Json manifest = Json::parse(body, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) {
    return fail("updater: the update manifest is not a JSON object");
  }
  auto version_member = manifest.find("version");
  if (version_member == manifest.end() || !version_member->is_string()) {
    return fail("updater: the update manifest has no version");
  }
  std::string_view version_text = version_member->get_ref<std::string const&>();
  // One lower-case v is dropped: "v1.4.0" is parsed as "1.4.0", while "V1.4.0" reaches the parser
  // as it is.
  if (version_text.starts_with('v')) version_text.remove_prefix(1);
  auto version = parse_semantic_version(version_text);
  if (!version) return fail("updater: the update manifest's version is invalid: " + version.error());
  // An equal version gives 0 and counts as nothing newer. As this comes before the platform
  // lookup, a missing package for this target is an error only when the release is newer.
  if (compare_semantic_versions(*version, current) <= 0) return std::optional<UpdateRelease>();

  std::string const target(target_name);
  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object() || !platforms->contains(target)) {
    return fail("updater: the update manifest offers no package for " + target);
  }
  // The contains test above matters: on a non-const object, operator[] would insert a null for a
  // missing key.
  Json const& platform = (*platforms)[target];
  if (!platform.is_object() || !platform.contains("url") || !platform["url"].is_string() ||
      !platform.contains("signature") || !platform["signature"].is_string()) {
    return fail("updater: the update manifest's entry for " + target + " needs a \"url\" and a \"signature\"");
  }
  // The date and the notes are optional, so a missing member or one that is not a string becomes
  // null and does not fail the check.
  auto text_or_null = [&](char const* name) {
    auto member = manifest.find(name);
    return member != manifest.end() && member->is_string() ? *member : Json(nullptr);
  };
  return std::optional<UpdateRelease>(UpdateRelease{std::move(*version), platform["url"].get<std::string>(),
                                                    platform["signature"].get<std::string>(), text_or_null("pub_date"),
                                                    text_or_null("notes")});
}

std::unique_ptr<Plugin> updater_plugin(UpdaterSettings settings) {
  return std::make_unique<UpdaterPlugin>(std::move(settings));
}

// Without a feed every check fails with a plain reason; the run routine passes the configured feed.
std::unique_ptr<Plugin> updater_plugin() { return updater_plugin(UpdaterSettings{}); }

std::optional<DownloadedUpdate> updater_downloaded_update(Plugin const& plugin) {
  // A plugin of another kind gives an empty result, the same as an updater that has downloaded
  // nothing.
  auto const* updater = dynamic_cast<UpdaterPlugin const*>(&plugin);
  if (updater == nullptr) return std::nullopt;
  return updater->downloaded();
}

}  // namespace orv
