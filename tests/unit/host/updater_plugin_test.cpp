/*
 * Drives the updater plugin through its commands against a scripted HTTP server on the loopback
 * address. The fixture's signer supplies both the public key in the settings and the signatures in
 * the manifests, so a package verifies only if this signer signed exactly those bytes. A test
 * scripts the feed, builds a plugin and sends "check", whose result the plugin remembers;
 * "download" then fetches that update. What was kept is read back with updater_downloaded_update.
 */
#include "host/updater_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "host/headless_app.h"
#include "host/process_plugin.h"
#include "support/base64.h"
#include "tests/support/minisign_signer.h"
#include "tests/support/scripted_http_server.h"

namespace orv {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Signatures cover plain bytes, so a short text can stand in for a real package.
constexpr std::string_view kPackage = "#!/bin/sh\necho orvendale 0.1.83\n";

class UpdaterPluginTest : public ::testing::Test {
 protected:
  // A plugin on the loopback feed whose running version is `current`.
  std::unique_ptr<Plugin> make_plugin(std::string current = "0.1.82", bool insecure = true,
                                      testing::ScriptedHttpServer* feed = nullptr) {
    // With no feed given, the fixture's own server is used.
    UpdaterSettings settings;
    settings.endpoints = {(feed ? *feed : server).url("/updates/latest.json")};
    // The setting holds the whole public key file in base64, comment line included.
    settings.pubkey = base64_encode(signer.public_key_file());
    // The loopback feed speaks plain http, so a check gets no further than the address unless this
    // is set.
    settings.dangerous_insecure_transport_protocol = insecure;
    auto plugin = updater_plugin(std::move(settings));
    // The running version must be in the context before initialize. The result is dereferenced
    // unchecked, so current has to be a valid version.
    context.package.version = *parse_semantic_version(current);
    auto initialized = plugin->initialize(PluginInit{app, context, arguments, working_directory});
    // An ASSERT would not compile here because the function returns a value.
    EXPECT_TRUE(initialized) << initialized.error();
    return plugin;
  }

  // Turns the callback interface into a blocking call. The answer may come during handle_command
  // or later from another thread; after 20 s without one the result is an error, so a lost answer
  // does not hang the run.
  static Result<Json> call(Plugin& plugin, std::string_view command, Json args = Json::object()) {
    std::promise<Result<Json>> answer;
    plugin.handle_command(command, args, [&](Result<Json> result) { answer.set_value(std::move(result)); });
    // The future may be taken after the answer has been set, because the promise's shared state
    // keeps the value.
    auto future = answer.get_future();
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return fail("no answer");
    return future.get();
  }

  // The signature travels as the base64 of a whole signature file, which lets a test pass in text
  // that is no signature at all.
  Json manifest(std::string version, std::string signature_file, std::string platform = "linux-x86_64",
                testing::ScriptedHttpServer* feed = nullptr) {
    return Json{{"version", version},
                {"notes", "修复了若干问题"},
                {"pub_date", "2026-12-01T08:00:00Z"},
                {"platforms",
                 {{platform,
                   {{"signature", base64_encode(signature_file)}, {"url", (feed ? *feed : server).url("/download/orvendale.AppImage")}}}}}};
  }

  // The replies have to outlast one request, since a test may run download and then
  // download_and_install.
  void serve(Json const& body, std::string_view package = kPackage, testing::ScriptedHttpServer* feed = nullptr) {
    auto& target = feed ? *feed : server;
    target.on("GET", "/updates/latest.json").reply_json(200, body).always();
    target.on("GET", "/download/orvendale.AppImage").reply(200, std::string(package), "application/octet-stream").always();
  }

  testing::ScriptedHttpServer server;
  testing::MinisignSigner signer;
  // These are handed to the plugin at initialize. As fixture members they outlive the plugins that
  // tests hold in local variables.
  HeadlessApp app;
  AppContext context;
  std::vector<std::string> arguments{"orvendale"};
  std::filesystem::path working_directory{"/"};
};

// The rows follow semantic versioning: a release ranks above its own pre-release, beta.10 above
// beta.9 because numbers are not compared as text, and build metadata such as "+build.7" does not
// count.
TEST_F(UpdaterPluginTest, CheckComparesTheFeedVersionWithTheRunningOne) {
  struct Case {
    std::string feed;
    std::string current;
    bool newer;
  } const cases[] = {
      {"0.1.83", "0.1.82", true},   {"v0.2.0", "0.1.82", true},        {"0.1.82", "0.1.82", false},
      {"0.1.81", "0.1.82", false},  {"0.1.82", "0.1.82-beta.2", true}, {"0.1.82-beta.10", "0.1.82-beta.9", true},
      {"0.1.82+build.7", "0.1.82", false}, {"0.1.10", "0.1.9", true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.feed + " vs " + c.current);
    server.on("GET", "/updates/latest.json").reply_json(200, manifest(c.feed, signer.sign_file(kPackage)));
    auto plugin = make_plugin(c.current);
    auto answer = call(*plugin, "check");
    ASSERT_TRUE(answer) << answer.error();
    // Having nothing newer is a normal answer, null, and not an error.
    if (!c.newer) {
      EXPECT_TRUE(answer->is_null()) << answer->dump();
      continue;
    }
    ASSERT_TRUE(answer->is_object()) << answer->dump();
    // A leading 'v' is dropped from the reported version: "v0.2.0" comes back as "0.2.0".
    EXPECT_EQ((*answer)["version"], c.feed.starts_with('v') ? c.feed.substr(1) : c.feed);
    EXPECT_EQ((*answer)["currentVersion"], c.current);
    EXPECT_EQ((*answer)["date"], "2026-12-01T08:00:00Z");
    EXPECT_EQ((*answer)["body"], "修复了若干问题");
  }
}

TEST_F(UpdaterPluginTest, GoodSignatureIsDownloadedAndKept) {
  serve(manifest("0.1.83", signer.sign_file(kPackage)));
  auto plugin = make_plugin();
  ASSERT_TRUE(call(*plugin, "check"));
  auto downloaded = call(*plugin, "download");
  ASSERT_TRUE(downloaded) << downloaded.error();
  // The answer carries no data; the bytes stay with the plugin.
  EXPECT_TRUE(downloaded->is_null());
  auto kept = updater_downloaded_update(*plugin);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->version, "0.1.83");
  EXPECT_EQ(kept->bytes, kPackage);
  EXPECT_EQ(server.requests_to("GET", "/download/orvendale.AppImage").size(), 1u);

  // Installing is not offered here, whether the package was downloaded or not.
  auto installed = call(*plugin, "install");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "updater: installing updates is not available on this platform");
  auto both = call(*plugin, "download_and_install");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "updater: installing updates is not available on this platform");
  // download_and_install fetches the package before it fails at installing, so the count goes from
  // one to two.
  EXPECT_EQ(server.requests_to("GET", "/download/orvendale.AppImage").size(), 2u);
}

// Minisign's older form signs the file's bytes themselves, the newer one a hash of them; both must
// verify.
TEST_F(UpdaterPluginTest, LegacySignatureIsAccepted) {
  serve(manifest("0.1.83", signer.sign_file(kPackage, MinisignAlgorithm::Pure)));
  auto plugin = make_plugin();
  ASSERT_TRUE(call(*plugin, "check"));
  auto downloaded = call(*plugin, "download");
  EXPECT_TRUE(downloaded) << downloaded.error();
}

TEST_F(UpdaterPluginTest, BadSignaturesAreRefusedAndNothingIsKept) {
  // The "other key" row expects a data mismatch, so this signer has to share the fixture signer's
  // key id. With a different id the refusal names the key instead.
  testing::MinisignSigner stranger;
  testing::MinisignSigner stranger_other_id({8, 7, 6, 5, 4, 3, 2, 1});
  struct Case {
    std::string name;
    std::string signature_file;
    std::string package;
    std::string error;
  } const cases[] = {
      {"tampered package", signer.sign_file(kPackage), std::string(kPackage) + "rm -rf ~\n",
       "updater: the update is refused, its signature does not verify: the signature does not match the data"},
      {"other key", stranger.sign_file(kPackage), std::string(kPackage),
       "updater: the update is refused, its signature does not verify: the signature does not match the data"},
      {"other key id", stranger_other_id.sign_file(kPackage), std::string(kPackage),
       "updater: the update is refused, its signature does not verify: the signature was made with key"},
      {"not a signature", "hello", std::string(kPackage), "updater: the update's signature cannot be read"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps the replies of one case from answering the next.
    testing::ScriptedHttpServer feed;
    serve(manifest("0.1.83", c.signature_file, "linux-x86_64", &feed), c.package, &feed);
    // Getting the signature error from download_and_install as well shows that verification comes
    // before the refusal to install.
    for (char const* command : {"download", "download_and_install"}) {
      auto plugin = make_plugin("0.1.82", true, &feed);
      ASSERT_TRUE(call(*plugin, "check"));
      auto downloaded = call(*plugin, command);
      ASSERT_FALSE(downloaded);
      EXPECT_THAT(downloaded.error(), StartsWith(c.error));
      EXPECT_FALSE(updater_downloaded_update(*plugin));
    }
  }
}

TEST_F(UpdaterPluginTest, FeedFailuresAreReported) {
  // One plugin serves all the steps, so what an earlier check found could still matter to a later
  // one.
  auto plugin = make_plugin();

  // Newer, but nothing for this platform.
  server.on("GET", "/updates/latest.json").reply_json(200, manifest("0.1.83", signer.sign_file(kPackage), "windows-x86_64"));
  auto missing = call(*plugin, "check");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "updater: the update manifest offers no package for linux-x86_64");

  // The same manifest serves another target asked for by name.
  server.on("GET", "/updates/latest.json").reply_json(200, manifest("0.1.83", signer.sign_file(kPackage), "windows-x86_64"));
  // The target argument replaces the platform name that is looked up, so the same manifest now
  // succeeds and an update is found.
  EXPECT_TRUE(call(*plugin, "check", Json{{"target", "windows-x86_64"}}));

  server.on("GET", "/updates/latest.json").reply(500, "oops", "text/plain");
  auto status = call(*plugin, "check");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "updater: the update feed answered with status 500");

  server.on("GET", "/updates/latest.json").reply(200, "<html>", "text/html");
  EXPECT_EQ(call(*plugin, "check").error(), "updater: the update manifest is not a JSON object");

  server.on("GET", "/updates/latest.json").reply_json(200, Json{{"version", "latest"}});
  EXPECT_THAT(call(*plugin, "check").error(), StartsWith("updater: the update manifest's version is invalid"));

  // Not newer: no manifest entry is needed, and a later download has nothing to fetch.
  server.on("GET", "/updates/latest.json").reply_json(200, Json{{"version", "0.1.82"}});
  EXPECT_TRUE(call(*plugin, "check")->is_null());
  // The check for the named target had found an update, but by now the later checks have displaced
  // it.
  EXPECT_EQ(call(*plugin, "download").error(), "updater: no update has been found; check for updates first");
}

TEST_F(UpdaterPluginTest, PlainHttpIsRefusedUnlessAllowed) {
  serve(manifest("0.1.83", signer.sign_file(kPackage)));
  auto plugin = make_plugin("0.1.82", /*insecure=*/false);
  auto answer = call(*plugin, "check");
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error(), StartsWith("updater: the update address must use https: http://127.0.0.1:"));
  // The address is refused before any connection is made.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdaterPluginTest, SettingsAndKeyAreRead) {
  auto settings = parse_updater_settings(
      Json{{"endpoints", {"https://example.invalid/latest.json"}}, {"pubkey", base64_encode(signer.public_key_file())}});
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->endpoints, std::vector<std::string>{"https://example.invalid/latest.json"});
  // Plain http stays off unless the settings ask for it.
  EXPECT_FALSE(settings->dangerous_insecure_transport_protocol);
  // Neither endpoints as a bare string nor an empty list without a pubkey is accepted.
  EXPECT_FALSE(parse_updater_settings(Json{{"endpoints", "https://example.invalid/latest.json"}, {"pubkey", ""}}));
  EXPECT_FALSE(parse_updater_settings(Json{{"endpoints", Json::array()}}));

  // A key that cannot be read fails the build rather than every download later.
  settings->pubkey = base64_encode("untrusted comment: x\nnot a key\n");
  auto plugin = updater_plugin(*settings);
  auto initialized = plugin->initialize(PluginInit{app, context, arguments, working_directory});
  ASSERT_FALSE(initialized);
  EXPECT_THAT(initialized.error(), StartsWith("updater: the update public key cannot be read"));

  // Without a feed, a check says so instead of pretending there is no update.
  auto bare = updater_plugin();
  // A plugin without settings still initializes; only the check reports the lack of a feed.
  ASSERT_TRUE(bare->initialize(PluginInit{app, context, arguments, working_directory}));
  EXPECT_EQ(call(*bare, "check").error(), "updater: no update endpoint is configured");
  // An unknown command is answered too, without the "updater: " prefix that the plugin's other
  // errors here carry.
  EXPECT_EQ(call(*bare, "update").error(), "Command update not found");
}

}  // namespace
}  // namespace orv
