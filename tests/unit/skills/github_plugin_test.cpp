// The GitHub connector against the dev services' GitHub user endpoint.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "accounts/local_vault.h"
#include "build_settings.h"
#include "command/command_call.h"
#include "host/headless_app.h"
#include "shell/command_registration.h"
#include "skills/github_plugin.h"
#include "support/files.h"
#include "support/json.h"
#include "support/text.h"
#include "tests/support/temp_dir.h"
#include "tools/dev-services/dev_services.h"
#include "tools/dev-services/github_service.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dev_services::GithubScript;
using orv::testing::TempDir;

// `bytes` counts the four characters of the prefix, so `token_of(20)` is "ghp_" and 16 letters. It
// must be at least 4, because the subtraction is unsigned.
std::string token_of(std::size_t bytes) { return "ghp_" + std::string(bytes - 4, 'k'); }

// Fails the settings file's staged write; every other write goes through.
class FailingSettingsWrites final : public FileOperations {
 public:
  // Looks for the settings name inside the file name, because the staged file may carry extra
  // characters around it. Other writes go on to the base class, so storing the token still works
  // and the failure falls exactly between the two saves.
  Status write_file(fs::path const& path, std::string_view content, WriteOptions const& options) override {
    if (path.filename().string().find(kGithubPluginSettingsFileName) != std::string::npos) return fail("disk full");
    return FileOperations::write_file(path, content, options);
  }
};

// As with the other connector, one bad field discards the whole document: an absent or numeric
// `enabled`, a numeric `account` or a repeated key gives the defaults. Unknown keys are ignored,
// and a null `displayName` reads as none.
TEST(GithubPluginSettings, ReadLenientlyWrittenPretty) {
  GithubPluginSettings const defaults;
  GithubPluginSettings const full{.enabled = true, .account = "octo", .display_name = "Octo"};
  struct Case {
    std::string_view text;
    GithubPluginSettings expected;
  };
  for (auto const& c : std::vector<Case>{
           {R"({"enabled":true,"account":"octo","displayName":"Octo","x":[]})", full},
           {R"({"enabled":false,"account":"octo","displayName":null})", {.enabled = false, .account = "octo", .display_name = std::nullopt}},
           {R"({"account":"octo","displayName":"Octo"})", defaults},
           {R"({"enabled":1,"account":"octo"})", defaults},
           {R"({"enabled":true,"account":5})", defaults},
           {R"({"enabled":true,"account":"a","account":"b"})", defaults},
           {"not json", defaults},
       }) {
    EXPECT_EQ(parse_github_plugin_settings(c.text), c.expected) << c.text;
  }
  // The text on disk is fixed to the byte: two-space indent, this key order, null for an unset
  // value, no final newline.
  EXPECT_EQ(serialize_github_plugin_settings(full),
            "{\n  \"enabled\": true,\n  \"account\": \"octo\",\n  \"displayName\": \"Octo\"\n}");
  EXPECT_EQ(serialize_github_plugin_settings(defaults),
            "{\n  \"enabled\": false,\n  \"account\": null,\n  \"displayName\": null\n}");
}

TEST(GithubPluginEndpoint, OnlyHttpsOrLoopback) {
  // Plain http passes for this machine alone, in its IPv4, IPv6 and named spellings and on
  // whatever port; the dev services depend on that.
  for (auto const endpoint : {"https://api.github.com/user", "http://127.0.0.1:17863/user", "http://localhost:1/user",
                              "http://[::1]:8/user"}) {
    EXPECT_TRUE(is_allowed_github_endpoint(endpoint)) << endpoint;
  }
  // A private network address does not count as loopback, and credentials inside the URL are
  // refused even with https.
  for (auto const endpoint : {"http://api.github.com/user", "http://10.0.0.1/user", "ftp://api.github.com/user",
                              "https://user:pw@api.github.com/user", "not a url", ""}) {
    EXPECT_FALSE(is_allowed_github_endpoint(endpoint)) << endpoint;
  }
}

TEST(GithubPluginSkill, TheManifestLines) {
  std::string_view const text = github_workflow_skill_text();
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    auto const end = text.find("\r\n", start);
    // Has to stop the test, because `end` is used for arithmetic right below. It also means that
    // the last line must end with CR LF like the others.
    ASSERT_NE(end, std::string_view::npos) << "a line without CR LF";
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  // With exactly 31 lines the indexes below run from 0 to 30, and none of them can reach past the
  // end.
  ASSERT_EQ(lines.size(), 31u);
  EXPECT_EQ(lines[0], "---");
  EXPECT_EQ(lines[1], "name: github-workflow");
  EXPECT_EQ(lines[2],
            "description: Work with GitHub repositories, issues, pull requests, reviews, and Actions through the "
            "official GitHub MCP tools. Use when a task needs remote GitHub state or an explicitly authorized GitHub "
            "change.");
  EXPECT_EQ(lines[3], "---");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "# GitHub workflow");
  EXPECT_EQ(lines[9], "## Operating rules");
  // Rule n stands at index 10 + n, so the seven rules fill 11 to 17, with index 10 between them
  // and their heading at 9.
  for (int rule = 1; rule <= 7; ++rule) EXPECT_TRUE(lines[10 + rule].starts_with(std::to_string(rule) + ". "));
  EXPECT_EQ(lines[19], "## Pull request review");
  for (int bullet = 21; bullet <= 24; ++bullet) EXPECT_TRUE(lines[bullet].starts_with("- ")) << bullet;
  EXPECT_EQ(lines[26], "## Actions diagnosis");
  for (int bullet = 28; bullet <= 30; ++bullet) EXPECT_TRUE(lines[bullet].starts_with("- ")) << bullet;
  // The text must stay pure ASCII, so typographic quotes or dashes added by an editor fail here.
  for (char const c : text) EXPECT_LT(static_cast<unsigned char>(c), 0x80u);
  EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1);
}

// Each test runs its own local GitHub service and points the connector's user endpoint at it.
// Tokens pass through a managed vault and settings through a file under the temporary data folder,
// so a test can check the request, the vault and the file separately.
class GithubPluginTest : public ::testing::Test {
 protected:
  GithubPluginTest() : app_(HeadlessApp::Paths{temp_.path() / "data", temp_.path() / "logs", temp_.path() / "resources"}) {
    // Set up before a test sends its first command, since connecting stores the token in this
    // vault.
    manage_credential_vault(app_);
    auto started = dev_services::DevServices::start({});
    EXPECT_TRUE(started) << (started ? "" : started.error());
    services_ = std::move(*started);
    // The override holds for the whole process and names a service that lives as long as this
    // fixture, which is why the destructor takes it back.
    set_github_user_endpoint_for_testing(services_->github_user_endpoint());
  }
  ~GithubPluginTest() override {
    // The destructor body runs before the members go, so the endpoint is reset while the service
    // still exists. The time limit and the file operations are process-wide as well and would
    // otherwise reach the next test.
    set_github_user_endpoint_for_testing(std::nullopt);
    set_github_request_time_limit_for_testing(std::nullopt);
    set_file_operations_for_testing(nullptr);
  }

  Result<Json> command(std::string const& name, std::string_view body = "{}") {
    CommandRequest const request{name, Json::parse(body), "main", "app://localhost"};
    CommandCall call(request.name, request, app_);
    return bound_command(name)(call);
  }
  // Builds the body as JSON instead of pasting the token into text, so that tokens with line
  // breaks arrive escaped and unchanged.
  Result<Json> connect(std::string const& token) { return command("github_plugin_connect", Json{{"token", token}}.dump()); }
  Json get() { return command("github_plugin_get").value(); }
  fs::path settings_file() const { return temp_.path() / "data" / kGithubPluginSettingsFileName; }
  // Comparing this count before and after a command shows whether it sent something.
  std::size_t request_count() const { return services_->github().requests().size(); }

  // The order matters: the app is built from the folder, and on destruction the service goes
  // first, then the app, then the folder.
  TempDir temp_;
  HeadlessApp app_;
  std::unique_ptr<dev_services::DevServices> services_;
};

TEST_F(GithubPluginTest, TheDemoTokenConnects) {
  // The blanks in front and the newline behind must be trimmed; the vault and the Authorization
  // header below hold the bare token.
  auto const reply = connect(std::string("  ") + dev_services::kDemoGithubToken + "\n");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, Json::parse(fmt::format(R"({{"id":"github-official","name":"GitHub",
      "description":"仓库、Issue、Pull Request、代码审查与 Actions","repository":"{}","installed":true,
      "configured":true,"enabled":true,"account":"octo-demo","displayName":"演示用户"}})",
                                            build_settings::kGithubMcpRepositoryUrl)));
  EXPECT_EQ(read_github_token(app_), dev_services::kDemoGithubToken);
  EXPECT_TRUE(github_plugin_ready(app_));
  // The file is compared as text with the serializer's output, so it must hold these three values
  // and nothing else.
  EXPECT_EQ(read_file_text(settings_file()).value(),
            serialize_github_plugin_settings({.enabled = true, .account = "octo-demo", .display_name = "演示用户"}));

  auto const requests = services_->github().requests();
  // Connecting costs a single request; the account and the display name both come from that one
  // answer.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/user");
  auto const header = [&](std::string_view name) { return find_http_header(requests[0].headers, name).value_or(""); };
  EXPECT_EQ(header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(header("User-Agent"), "quorl-desktop");
  EXPECT_EQ(header("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(header("Authorization"), std::string("Bearer ") + dev_services::kDemoGithubToken);
}

// The length is counted in bytes after trimming and runs from 20 to 512, both included. White
// space inside the token is refused whatever the length: the first such case has 26 bytes, well
// within the range.
TEST_F(GithubPluginTest, TheTokenFormatIsCheckedBeforeAnyRequest) {
  struct Case {
    std::string token;
    bool passes;
  };
  for (auto const& c : std::vector<Case>{
           {token_of(19), false},
           {token_of(20), true},
           {token_of(512), true},
           {token_of(513), false},
           {"ghp_abcdefgh ijklmnopqrstu", false},
           {"ghp_abcdefgh\nijklmnopqrstu", false},
           {"ghp_abcdefgh\u3000ijklmnopqrstu", false},  // ideographic space: Unicode white space
           {" \t" + token_of(19), false},
           {"\u3000 " + token_of(20) + " \n", true},
       }) {
    auto const before = request_count();
    // Just a passing token gets a scripted answer. A refused one sends no request, so its answer
    // would be left unused.
    if (c.passes) services_->github().script(GithubScript{});
    auto const reply = connect(c.token);
    EXPECT_EQ(reply.has_value(), c.passes) << c.token.size();
    if (c.passes) {
      ASSERT_EQ(request_count(), before + 1);
      auto const sent = find_http_header(services_->github().requests().back().headers, "Authorization").value();
      // In the last case 26 bytes go in: 3 for the ideographic space, 1 blank, 20 of token, 2
      // behind. The 20 in the middle are what is sent and stored.
      EXPECT_EQ(sent, "Bearer " + std::string(trim_unicode_whitespace(c.token)));
      EXPECT_EQ(read_github_token(app_), std::string(trim_unicode_whitespace(c.token)));
    } else {
      EXPECT_EQ(reply.error(), kGithubTokenInvalidFormatText);
      // An unchanged count proves that the format check comes before the network.
      EXPECT_EQ(request_count(), before);
    }
  }
}

TEST_F(GithubPluginTest, TheAnswerDecides) {
  // Connects first so that the failures below have an earlier token and settings to preserve.
  ASSERT_TRUE(connect(dev_services::kDemoGithubToken));
  auto const earlier_settings = read_file_text(settings_file()).value();
  // Shorter than the 3000 ms delay of the slow case, which therefore ends as a network failure
  // although its answer would have been valid.
  set_github_request_time_limit_for_testing(1000ms);
  struct Case {
    GithubScript answer;
    std::optional<std::string_view> error;
    Json display_name;
  };
  // The failures have to come first: each is checked against the demo token, and the first success
  // replaces it. 401 and 403 mean a refused token, 500 and 302 an unavailable service, so the
  // redirect is not followed; 201 counts as success like 200. Without a usable `login` the user is
  // not recognised, while `name` may be absent or null.
  for (auto const& c : std::vector<Case>{
           {{.status = 401, .body = R"({"message":"Bad credentials"})"}, kGithubTokenRefusedText, {}},
           {{.status = 403, .body = "{}"}, kGithubTokenRefusedText, {}},
           {{.status = 500, .body = "oops"}, kGithubUnavailableText, {}},
           {{.status = 302, .body = ""}, kGithubUnavailableText, {}},
           {{.status = 200, .body = R"({"name":"No Login"})"}, kGithubUnrecognizedUserText, {}},
           {{.status = 200, .body = R"({"login":7})"}, kGithubUnrecognizedUserText, {}},
           {{.status = 200, .body = "[]"}, kGithubUnrecognizedUserText, {}},
           {{.status = 200, .body = R"({"login":"octo","name":"Octo"})", .delay = 3000ms}, kGithubNetworkFailedText, {}},
           {{.status = 200, .body = R"({"login":"octo","name":null})"}, std::nullopt, nullptr},
           {{.status = 201, .body = R"({"login":"octo"})"}, std::nullopt, nullptr},
           {{.status = 200, .body = R"({"login":"octo","name":"Octo","id":1})"}, std::nullopt, "Octo"},
       }) {
    services_->github().script(c.answer);
    // Well-formed and different from the demo token, so the vault shows which of the two was kept.
    auto const reply = connect(token_of(40));
    if (c.error) {
      ASSERT_FALSE(reply) << c.answer.status << " " << c.answer.body;
      EXPECT_EQ(reply.error(), *c.error) << c.answer.status << " " << c.answer.body;
      // The earlier token and settings stay.
      EXPECT_EQ(read_github_token(app_), dev_services::kDemoGithubToken);
      EXPECT_EQ(read_file_text(settings_file()).value(), earlier_settings);
    } else {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ((*reply)["account"], "octo");
      EXPECT_EQ((*reply)["displayName"], c.display_name);
      EXPECT_EQ(read_github_token(app_), token_of(40));
    }
  }
}

TEST_F(GithubPluginTest, ARefusedEndpointSendsNothing) {
  // Plain http to a host that is not this machine. The error differs from the network failure
  // below, which shows that the address was turned down before a connection was tried.
  set_github_user_endpoint_for_testing("http://192.0.2.1/user");
  EXPECT_EQ(connect(token_of(40)).error(), kGithubClientFailedText);
  // This address passes the endpoint check, so the failure comes from the connection itself.
  set_github_user_endpoint_for_testing("http://127.0.0.1:1/user");  // nothing listens there
  EXPECT_EQ(connect(token_of(40)).error(), kGithubNetworkFailedText);
  EXPECT_EQ(read_github_token(app_), std::nullopt);
}

TEST_F(GithubPluginTest, AFailedSettingsSaveClearsTheTokenAgain) {
  FailingSettingsWrites failing;
  set_file_operations_for_testing(&failing);
  // The request succeeds and the settings save fails. The token must not stay behind in the vault,
  // or the connector would count as configured after a connect that reported an error.
  EXPECT_EQ(connect(dev_services::kDemoGithubToken).error(), kGithubSettingsWriteFailedText);
  // Restored before the checks, and before `failing` leaves scope, since the hook holds its
  // address.
  set_file_operations_for_testing(nullptr);
  EXPECT_EQ(request_count(), 1u);
  EXPECT_EQ(read_github_token(app_), std::nullopt);
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_EQ(get()["configured"], false);
}

TEST_F(GithubPluginTest, SwitchingAndDisconnecting) {
  EXPECT_EQ(command("github_plugin_set_enabled", R"({"enabled":true})").error(), kGithubConnectFirstText);
  // Switching off needs no connection, unlike switching on: it already describes the state of a
  // connector that was never connected.
  auto const off = command("github_plugin_set_enabled", R"({"enabled":false})");
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ((*off)["configured"], false);

  ASSERT_TRUE(connect(dev_services::kDemoGithubToken));
  auto reply = command("github_plugin_set_enabled", R"({"enabled":false})").value();
  EXPECT_EQ(reply["configured"], true);
  EXPECT_EQ(reply["enabled"], false);
  EXPECT_EQ(reply["account"], "octo-demo");
  // Switching off ends readiness but keeps the token and the account, so switching on again needs
  // no new token.
  EXPECT_FALSE(github_plugin_ready(app_));
  EXPECT_EQ(read_github_token(app_), dev_services::kDemoGithubToken);
  EXPECT_EQ(command("github_plugin_set_enabled", R"({"enabled":true})").value()["enabled"], true);

  // A settings file without `enabled`: not ready although the token is stored.
  write_file(settings_file(), R"({"account":"octo-demo","displayName":null})").value();
  EXPECT_FALSE(github_plugin_ready(app_));
  EXPECT_EQ(get()["enabled"], false);
  // These settings parse to the defaults, yet `configured` stays true: it follows the token in the
  // vault, not the settings file.
  EXPECT_EQ(get()["configured"], true);

  ASSERT_TRUE(command("github_plugin_set_enabled", R"({"enabled":true})"));
  reply = command("github_plugin_disconnect").value();
  EXPECT_EQ(reply["configured"], false);
  EXPECT_EQ(reply["account"], nullptr);
  EXPECT_EQ(get()["configured"], false);
  EXPECT_EQ(read_github_token(app_), std::nullopt);
  EXPECT_EQ(command("github_plugin_set_enabled", R"({"enabled":true})").error(), kGithubConnectFirstText);

  // A token gone from the vault while the settings keep the account: shown, not configured.
  ASSERT_TRUE(connect(dev_services::kDemoGithubToken));
  // Clears the vault directly instead of disconnecting, which would also reset the settings. The
  // stored `enabled` is still true, but the reply shows false because no token backs it.
  ASSERT_TRUE(vault_clear_github_token(*managed_vault(app_).value()));
  reply = get();
  EXPECT_EQ(reply["configured"], false);
  EXPECT_EQ(reply["enabled"], false);
  EXPECT_EQ(reply["account"], "octo-demo");
}

TEST_F(GithubPluginTest, TheWorkflowSkillFollowsReadiness) {
  auto const home = temp_.path() / "data/omp-home";
  auto const folder = home / "skills/github-workflow";
  ASSERT_TRUE(sync_github_workflow_skill(app_, home));  // not ready, no folder: nothing to do
  // With nothing to remove, the sync does not even create the agent home.
  EXPECT_FALSE(fs::exists(home));

  ASSERT_TRUE(connect(dev_services::kDemoGithubToken));
  ASSERT_TRUE(sync_github_workflow_skill(app_, home));
  EXPECT_EQ(read_file_text(folder / "SKILL.md").value(), github_workflow_skill_text());

  // Edited by hand: written back.
  write_file(folder / "SKILL.md", "edited").value();
  ASSERT_TRUE(sync_github_workflow_skill(app_, home));
  EXPECT_EQ(read_file_text(folder / "SKILL.md").value(), github_workflow_skill_text());

  // A link in the folder's place pointing outside: the link goes, the outside folder is untouched.
  auto const outside = temp_.path() / "outside";
  temp_.write("outside/SKILL.md", "outside");
  // The real folder has to go first, because a link cannot be created under a name that is taken.
  fs::remove_all(folder);
  fs::create_directory_symlink(outside, folder);
  ASSERT_TRUE(sync_github_workflow_skill(app_, home));
  EXPECT_FALSE(fs::is_symlink(folder));
  EXPECT_EQ(read_file_text(folder / "SKILL.md").value(), github_workflow_skill_text());
  // Had the sync written through the link, the skill text would now stand in the outside file.
  EXPECT_EQ(read_file_text(outside / "SKILL.md").value(), "outside");

  // A link named SKILL.md: replaced, its target untouched.
  fs::remove(folder / "SKILL.md");
  fs::create_symlink(outside / "SKILL.md", folder / "SKILL.md");
  ASSERT_TRUE(sync_github_workflow_skill(app_, home));
  // The same rule one level down: the file is replaced under its own name and not opened through
  // the link.
  EXPECT_FALSE(fs::is_symlink(folder / "SKILL.md"));
  EXPECT_EQ(read_file_text(outside / "SKILL.md").value(), "outside");

  // Switched off: removed. A link pointing outside is removed as a link.
  ASSERT_TRUE(set_github_plugin_enabled(app_, false));
  ASSERT_TRUE(sync_github_workflow_skill(app_, home));
  EXPECT_FALSE(fs::exists(folder));
  fs::create_directory_symlink(outside, folder);
  ASSERT_TRUE(sync_github_workflow_skill(app_, home));
  // Looks at the link itself, since a plain `exists` would follow it to the outside folder and
  // report that one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_EQ(read_file_text(outside / "SKILL.md").value(), "outside");
}

TEST_F(GithubPluginTest, TheTokenNeverShows) {
  // 64 bytes lie within the accepted length, so the calls below get past the format check unless
  // white space breaks the token.
  std::string const token = token_of(64);
  ::testing::internal::CaptureStderr();
  std::vector<std::string> replies;
  // Keeps the error text when a command fails, because a message that quotes the input could show
  // the token just as a reply could.
  auto keep = [&](Result<Json> const& reply) { replies.push_back(reply ? reply->dump() : reply.error()); };
  services_->github().script({.status = 401, .body = R"({"message":"Bad credentials"})"});
  keep(connect(token));
  // The second connect succeeds and stores the token, so the commands after it run while one is
  // held. The line break in the third makes it fail on its format.
  services_->github().script({.status = 200, .body = R"({"login":"x"})"});
  keep(connect(token + " "));
  keep(connect(token + "\nx"));
  keep(command("github_plugin_get"));
  keep(command("github_plugin_set_enabled", R"({"enabled":true})"));
  keep(command("github_plugin_disconnect"));
  auto const errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors.find(token), std::string::npos);
  for (auto const& reply : replies) EXPECT_EQ(reply.find(token), std::string::npos) << reply;
  // Nothing written under the data and log folders holds it in clear (the vault is encrypted).
  for (auto const& entry : fs::recursive_directory_iterator(temp_.path())) {
    // Folders and other entries have no text to search; a file that cannot be read counts as
    // empty.
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(read_file_text(entry.path()).value_or("").find(token), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace orv
