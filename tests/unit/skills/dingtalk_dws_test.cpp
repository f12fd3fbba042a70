// The DingTalk Workspace connector against the stand-in tool of this build, copied into a temporary resource
// folder.

#include <csignal>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent_runtime/runtime_paths.h"
#include "build_settings.h"
#include "command/command_call.h"
#include "host/headless_app.h"
#include "shell/command_registration.h"
#include "skills/dingtalk_dws.h"
#include "support/files.h"
#include "support/json.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::testing::TempDir;

// The stand-in `dws` of this build (tests run from <build>/tests).
fs::path stand_in_tool() {
  // The test binary sits one folder below the build root, so its parent's parent is the build
  // root: `<build>/tests/x` gives `<build>`. Going through the running executable keeps the lookup
  // independent of the current folder.
  auto const build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  // The order is a preference: the copy among the built resources wins, and the tool's own build
  // folder is used when that one does not exist.
  for (auto const& candidate : {build / "src/resources/dws-runtime/dws", build / "tools/dev-services/dws"}) {
    if (fs::exists(candidate)) return candidate;
  }
  // An empty path stands for "not built"; `install_tool` turns it into a readable failure.
  return {};
}

std::string const kDemo =
    R"({"profile":"demo","corpName":"演示企业","userName":"演示用户","status":"active","isCurrent":true})";
// Not current and without a `status`, so it covers both the optional field and a bound profile
// that differs from the current one.
std::string const kOther = R"({"profile":"other","corpName":"别的企业","userName":"别人","isCurrent":false})";

// Each test gets its own data, log and resource folders, and steers the tool through files:
// `profiles` sets what it lists, `behave` how its calls go, `settings` what the connector has
// stored. Results are read back from command replies, the settings file and the tool's own record
// of its calls.
class DingTalkDwsTest : public ::testing::Test {
 protected:
  DingTalkDwsTest() : app_(HeadlessApp::Paths{temp_.path() / "data", temp_.path() / "logs", temp_.path() / "resources"}) {}
  // The time limit is set for the whole process, so it is reset here even for tests that never
  // changed it; otherwise a short limit would leak into the next test.
  ~DingTalkDwsTest() override { set_dingtalk_dws_time_limit_for_testing(std::nullopt); }

  // Call it at most once in a test: `copy_file` without an overwrite option fails when the target
  // is already there. A failed assertion leaves this helper but not the calling test.
  void install_tool() {
    auto const tool = stand_in_tool();
    ASSERT_FALSE(tool.empty()) << "the stand-in dws is not built";
    fs::create_directories(tool_folder());
    fs::copy_file(tool, tool_folder() / "dws");
  }
  fs::path tool_folder() const { return temp_.path() / "resources/dws-runtime"; }
  fs::path config() const { return temp_.path() / "data/dingtalk-dws/config"; }
  fs::path settings_file() const { return temp_.path() / "data/dingtalk-dws.json"; }

  // `entries` is the inside of a JSON array, so several profiles are joined with commas by the
  // caller, as in `kDemo + "," + kOther`.
  void profiles(std::string const& entries) { temp_.write("data/dingtalk-dws/config/profiles.json", R"({"profiles":[)" + entries + "]}"); }
  // Keys such as "profile list" or "auth logout" name the call to alter, with an exit code, an
  // output or a hang as the value. A new call replaces the whole file, so `behave("{}")` drops the
  // earlier changes.
  void behave(std::string const& json) { temp_.write("data/dingtalk-dws/config/stand-in.json", json); }
  void settings(std::string const& json) { temp_.write("data/dingtalk-dws.json", json); }
  // An absent file is read as empty text, which parses to the unbound defaults. Where the
  // difference between "no file" and "file with defaults" matters, tests check the file itself.
  DingTalkDwsSettings stored() const { return parse_dingtalk_dws_settings(read_file_text(settings_file()).value_or("")); }

  // The tool's invocations so far, as it recorded them.
  std::vector<Json> invocations() const {
    std::vector<Json> lines;
    auto const text = read_file_text(config() / "invocations.jsonl");
    // No record file means that the tool has not been started yet, which tests use as proof that
    // nothing ran.
    if (!text) return lines;
    std::size_t start = 0;
    // One JSON document per line, and each line has to end with a newline, the last one too. For
    // "{}\n{}\n" `start` goes 0, 3, 6 and the loop stops at the size, 6.
    while (start < text->size()) {
      auto const end = text->find('\n', start);
      lines.push_back(Json::parse(text->substr(start, end - start)));
      start = end + 1;
    }
    return lines;
  }
  // Shortens each call to its first two arguments, as in "profile list", so that a test can
  // compare the order of calls without their options.
  std::vector<std::string> verbs() const {
    std::vector<std::string> names;
    for (auto const& line : invocations()) names.push_back(line["argv"][0].get<std::string>() + " " + line["argv"][1].get<std::string>());
    return names;
  }

  // Looks the handler up by its registered name instead of calling it directly, so the
  // registration is tested together with the behaviour. `body` has to be valid JSON text.
  Result<Json> command(std::string const& name, std::string_view body = "{}") {
    CommandRequest const request{name, Json::parse(body), "main", "app://localhost"};
    CommandCall call(request.name, request, app_);
    return bound_command(name)(call);
  }
  // On an unexpected error this records the failure and hands back a null value, so that an error
  // result is never dereferenced.
  Json ok_reply(std::string const& name, std::string_view body = "{}") {
    auto reply = command(name, body);
    EXPECT_TRUE(reply) << name << ": " << reply.error();
    return reply ? *reply : Json();
  }
  // The mirror of `ok_reply`: an unexpected success is recorded with its reply, and the caller's
  // comparison with an error text then runs on empty text.
  std::string error_reply(std::string const& name, std::string_view body = "{}") {
    auto reply = command(name, body);
    EXPECT_FALSE(reply) << name << " succeeded: " << (reply ? reply->dump() : "");
    return reply ? "" : reply.error();
  }

  // Declared ahead of `app_` because the app's paths are built from it. Members are destroyed in
  // reverse, so the folder also outlives the app.
  TempDir temp_;
  HeadlessApp app_;
};

// Reading is all or nothing. Unknown keys are ignored and an absent or null `profile` means none,
// but an absent `loginPending`, a wrong type or a repeated key discards the whole document, even
// the fields that were fine.
TEST(DingTalkDwsSettings, ReadLenientlyWrittenPretty) {
  DingTalkDwsSettings const unbound;
  DingTalkDwsSettings const bound{.enabled = true, .login_pending = false, .profile = "demo"};
  struct Case {
    std::string_view text;
    DingTalkDwsSettings expected;
  };
  for (auto const& c : std::vector<Case>{
           {R"({"enabled":true,"loginPending":false,"profile":"demo","extra":1})", bound},
           {R"({"enabled":false,"loginPending":true})", {.enabled = false, .login_pending = true, .profile = std::nullopt}},
           {R"({"enabled":true,"loginPending":false,"profile":null})", {.enabled = true, .login_pending = false, .profile = std::nullopt}},
           {R"({"enabled":true,"profile":"demo"})", unbound},
           {R"({"enabled":"yes","loginPending":false,"profile":"demo"})", unbound},
           {R"({"enabled":true,"loginPending":false,"profile":7})", unbound},
           {R"({"enabled":true,"enabled":true,"loginPending":false,"profile":"demo"})", unbound},
           {R"([true,false])", unbound},
           {"", unbound},
       }) {
    EXPECT_EQ(parse_dingtalk_dws_settings(c.text), c.expected) << c.text;
  }
  // The exact text is fixed: two spaces of indent, this key order, an explicit null for no
  // profile, and no newline at the end.
  EXPECT_EQ(serialize_dingtalk_dws_settings(bound), "{\n  \"enabled\": true,\n  \"loginPending\": false,\n  \"profile\": \"demo\"\n}");
  EXPECT_EQ(serialize_dingtalk_dws_settings(unbound), "{\n  \"enabled\": false,\n  \"loginPending\": false,\n  \"profile\": null\n}");
}

TEST(DingTalkDwsProfiles, TheListingIsOneDocumentWithCompleteEntries) {
  // White space around the document is accepted, while a second document or stray text after it is
  // refused further down.
  auto const listed = parse_dingtalk_dws_profiles(" \n{\"profiles\":[" + kDemo + "," + kOther + "]}\n");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0], (DingTalkDwsProfile{"demo", "演示企业", "演示用户", "active", true}));
  EXPECT_EQ((*listed)[1], (DingTalkDwsProfile{"other", "别的企业", "别人", std::nullopt, false}));
  // One bad entry fails the whole listing instead of being skipped. `profile` and `isCurrent` are
  // required; an optional field may be absent but not of the wrong type.
  for (auto const text : {R"({"profiles":[{"profile":"a"}]})", R"({"profiles":[{"isCurrent":true}]})",
                          R"({"profiles":[{"profile":"a","isCurrent":true,"userName":1}]})", R"({"profiles":{}})",
                          R"({"profiles":[]} {"profiles":[]})", R"({"profiles":[]} x)", "", "[]"}) {
    EXPECT_FALSE(parse_dingtalk_dws_profiles(text)) << text;
  }
}

TEST_F(DingTalkDwsTest, WithoutTheToolNothingRunsAndTheFailuresSaySo) {
  // Everything is stored as bound, so what the reply reports as off below comes from the tool
  // being absent. `binding` still follows the stored pending login.
  settings(R"({"enabled":true,"loginPending":true,"profile":"demo"})");
  auto const info = ok_reply("dingtalk_dws_get");
  EXPECT_EQ(info["installed"], false);
  EXPECT_EQ(info["configured"], false);
  EXPECT_EQ(info["enabled"], false);
  EXPECT_EQ(info["binding"], true);
  EXPECT_EQ(info["profiles"], Json::array());
  EXPECT_FALSE(dingtalk_dws_connector_active(app_));

  EXPECT_EQ(error_reply("dingtalk_dws_bind"), kDwsRuntimeMissingText);
  // Selecting reports an expired profile here, not an absent tool as the other two commands do:
  // without the tool there is no listing in which the name could be found.
  EXPECT_EQ(error_reply("dingtalk_dws_select_profile", R"({"profile":"demo"})"), kDwsProfileExpiredText);
  EXPECT_EQ(error_reply("dingtalk_dws_unbind"), kDwsRuntimeMissingText);  // a stored profile needs the tool
  // The refused unbind leaves the stored profile alone, so it can be tried again once the tool is
  // there.
  EXPECT_EQ(stored().profile, "demo");

  // With no profile stored there is nothing to log out of, so the same command now succeeds
  // without the tool and clears the pending login.
  settings(R"({"enabled":false,"loginPending":true,"profile":null})");
  auto const unbound = ok_reply("dingtalk_dws_unbind");
  EXPECT_EQ(unbound["binding"], false);
  EXPECT_EQ(read_file_text(settings_file()).value(), serialize_dingtalk_dws_settings({}));
}

TEST_F(DingTalkDwsTest, TheReplyListsTheProfilesAndNamesTheBoundOne) {
  install_tool();
  // "demo" is marked current but "other" is stored, so the reply shows that the stored choice wins
  // over the tool's current one.
  profiles(kOther + "," + kDemo);
  settings(R"({"enabled":true,"loginPending":false,"profile":"other"})");
  auto info = ok_reply("dingtalk_dws_get");
  // The whole reply is compared, so an added or dropped field fails too. Braces are doubled
  // because the text passes through `fmt::format`, and the `status` that `kOther` leaves out must
  // appear as null.
  EXPECT_EQ(info, Json::parse(fmt::format(
                      R"({{"id":"dingtalk","name":"钉钉","description":"消息、待办、日历、会议室、文档、审批与组织协作",
                          "repository":"{}","installed":true,"configured":true,"enabled":true,"binding":false,
                          "profile":"other","account":"别人","displayName":"别的企业",
                          "profiles":[{{"profile":"other","corpName":"别的企业","userName":"别人","status":null,"isCurrent":false}},
                                      {}]}})",
                      build_settings::kDwsRepositoryUrl, kDemo)));
  EXPECT_TRUE(dingtalk_dws_connector_active(app_));

  // A stored profile the tool no longer lists: the current one is shown, the file keeps the old name.
  settings(R"({"enabled":false,"loginPending":false,"profile":"gone"})");
  info = ok_reply("dingtalk_dws_get");
  EXPECT_EQ(info["profile"], "demo");
  EXPECT_EQ(info["account"], "演示用户");
  EXPECT_EQ(info["displayName"], "演示企业");
  EXPECT_EQ(info["configured"], false);
  // A get that shows a fallback does not write it back, so the stored name survives if the tool
  // lists that profile again.
  EXPECT_EQ(stored().profile, "gone");

  // No stored and no current profile: nothing is bound, even when enabled is stored.
  profiles(kOther);
  settings(R"({"enabled":true,"loginPending":false,"profile":null})");
  info = ok_reply("dingtalk_dws_get");
  EXPECT_EQ(info["profile"], nullptr);
  EXPECT_EQ(info["account"], nullptr);
  EXPECT_EQ(info["displayName"], nullptr);
  EXPECT_EQ(info["configured"], false);

  // A settings file without loginPending reads as unbound.
  profiles(kDemo);
  settings(R"({"enabled":true,"profile":"demo"})");
  info = ok_reply("dingtalk_dws_get");
  EXPECT_EQ(info["configured"], false);
  EXPECT_FALSE(dingtalk_dws_connector_active(app_));
}

TEST_F(DingTalkDwsTest, AListingThatFailsIsEmpty) {
  install_tool();
  settings(R"({"enabled":true,"loginPending":false,"profile":"demo"})");
  struct Case {
    std::string_view name;
    std::string profiles;
    std::string behaviour;
  };
  // In the second case the output is a well-formed listing and the exit code alone rejects it; in
  // the third the output alone is cut off.
  for (auto const& c : std::vector<Case>{
           {"entry without isCurrent", R"({"profile":"demo"})", "{}"},
           {"exit 1", kDemo, R"({"profile list":{"exit":1,"stdout":"{\"profiles\":[]}"}})"},
           {"broken JSON", kDemo, R"({"profile list":{"stdout":"{\"profiles\":["}})"},
       }) {
    // Both files are rewritten for each case, so no behaviour carries over from the one before.
    profiles(c.profiles);
    behave(c.behaviour);
    auto const info = ok_reply("dingtalk_dws_get");
    // A failed listing does not fail the command: the reply still arrives with no profiles and not
    // configured, and `installed` stays true because the tool itself is there.
    EXPECT_EQ(info["profiles"], Json::array()) << c.name;
    EXPECT_EQ(info["configured"], false) << c.name;
    EXPECT_EQ(info["installed"], true) << c.name;
  }
}

TEST_F(DingTalkDwsTest, BindWhileAProfileIsCurrentBindsItAtOnce) {
  install_tool();
  profiles(kDemo);
  // The next test shows that bind does not wait out a 2500 ms login. With 3000 ms here, a profile
  // bound in the first reply comes from the listing and not from a new login.
  behave(R"({"loginDelayMs":3000})");
  auto const info = ok_reply("dingtalk_dws_bind");
  EXPECT_EQ(info["binding"], false);
  EXPECT_EQ(info["configured"], true);
  EXPECT_EQ(info["profile"], "demo");
  EXPECT_EQ(stored(), (DingTalkDwsSettings{.enabled = true, .login_pending = false, .profile = "demo"}));
}

TEST_F(DingTalkDwsTest, APendingLoginCompletesOnALaterGet) {
  install_tool();
  behave(R"({"loginDelayMs":2500})");
  // Bind returns before the login is done and stores that it is pending; that flag is what lets a
  // later get finish the work.
  auto info = ok_reply("dingtalk_dws_bind");
  EXPECT_EQ(info["binding"], true);
  EXPECT_EQ(info["configured"], false);
  EXPECT_EQ(stored(), (DingTalkDwsSettings{.enabled = false, .login_pending = true, .profile = std::nullopt}));

  // Waits for the file the login leaves behind instead of repeating the get command, since a get
  // may itself complete the binding and the one below is the one under test. If the 10 s pass, the
  // checks below fail.
  auto const deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && !fs::exists(temp_.path() / "data/dingtalk-dws/keychain/demo")) {
    std::this_thread::sleep_for(20ms);
  }
  info = ok_reply("dingtalk_dws_get");
  EXPECT_EQ(info["binding"], false);
  EXPECT_EQ(info["configured"], true);
  EXPECT_EQ(info["account"], "演示用户");
  EXPECT_EQ(stored(), (DingTalkDwsSettings{.enabled = true, .login_pending = false, .profile = "demo"}));
  EXPECT_TRUE(dingtalk_dws_connector_active(app_));
}

TEST_F(DingTalkDwsTest, SelectSwitchesAndBinds) {
  install_tool();
  profiles(kDemo + "," + kOther);
  EXPECT_EQ(error_reply("dingtalk_dws_select_profile", R"({"profile":"missing"})"), kDwsProfileExpiredText);
  // Names are compared exactly: the leading blank is not trimmed, so " other" does not match
  // "other".
  EXPECT_EQ(error_reply("dingtalk_dws_select_profile", R"({"profile":" other"})"), kDwsProfileExpiredText);
  // A refused selection writes nothing, not even a file with defaults.
  EXPECT_FALSE(fs::exists(settings_file()));

  auto const info = ok_reply("dingtalk_dws_select_profile", R"({"profile":"other"})");
  EXPECT_EQ(info["profile"], "other");
  EXPECT_EQ(info["configured"], true);
  EXPECT_EQ(stored(), (DingTalkDwsSettings{.enabled = true, .login_pending = false, .profile = "other"}));

  // The bound profile again: the switch still runs and the file is written again.
  fs::remove(settings_file());
  ok_reply("dingtalk_dws_select_profile", R"({"profile":"other"})");
  EXPECT_EQ(stored().profile, "other");
  // Each of the two refusals above cost one listing. Each successful selection lists to check the
  // name, switches, and lists again for the reply: 2 + 3 + 3 = 8 calls.
  EXPECT_EQ(verbs(), (std::vector<std::string>{"profile list", "profile list", "profile list", "profile switch",
                                               "profile list", "profile list", "profile switch", "profile list"}));

  behave(R"({"profile switch":{"exit":1}})");
  EXPECT_EQ(error_reply("dingtalk_dws_select_profile", R"({"profile":"demo"})"), kDwsSwitchFailedText);
  // The switch comes before the save, so a failed switch keeps the earlier profile stored.
  EXPECT_EQ(stored().profile, "other");
}

TEST_F(DingTalkDwsTest, UnbindLogsOutTheStoredProfile) {
  install_tool();
  profiles(kDemo);
  settings(R"({"enabled":true,"loginPending":false,"profile":"demo"})");
  // A logout that exits with an error must leave the binding as it was, or the settings would say
  // unbound while the tool still held the login.
  behave(R"({"auth logout":{"exit":3}})");
  EXPECT_EQ(error_reply("dingtalk_dws_unbind"), kDwsLogoutFailedText);
  EXPECT_EQ(stored().profile, "demo");
  EXPECT_EQ(ok_reply("dingtalk_dws_get")["configured"], true);

  behave("{}");
  auto const info = ok_reply("dingtalk_dws_unbind");
  EXPECT_EQ(info["configured"], false);
  EXPECT_EQ(info["profiles"], Json::array());
  EXPECT_EQ(stored(), DingTalkDwsSettings{});
  auto const lines = invocations();
  // The logout is the last call but one, because one more call of the tool follows it. It names
  // the stored profile itself instead of relying on which one is current.
  EXPECT_EQ(lines.at(lines.size() - 2)["argv"], Json::parse(R"(["auth","logout","--profile","demo","--yes","--format","json"])"));
}

TEST_F(DingTalkDwsTest, TheToolRunsWithItsFoldersAndItsOwnFolderFirstInPath) {
  install_tool();  // no profile yet: the tool makes both folders
  // Copied into a string before the change, because the pointer from `getenv` may no longer be
  // valid once `setenv` has run.
  auto const saved_path = std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", "/usr/local/bin::/usr/bin:", 1);
  auto const info = ok_reply("dingtalk_dws_get");
  ::setenv("PATH", saved_path.c_str(), 1);
  EXPECT_EQ(info["installed"], true);

  auto const line = invocations().at(0);
  EXPECT_EQ(line["argv"], Json::parse(R"(["profile","list","--format","json","--timeout","3"])"));
  // The tool inherits the working folder of the app; just its environment and streams are arranged
  // for it.
  EXPECT_EQ(line["cwd"], fs::current_path().string());
  EXPECT_EQ(line["DWS_CONFIG_DIR"], config().string());
  EXPECT_EQ(line["DWS_KEYCHAIN_DIR"], (temp_.path() / "data/dingtalk-dws/keychain").string());
  // Empty entries are dropped. The PATH set above splits into four entries, two of them empty,
  // which leaves two behind the tool's folder. In a PATH an empty entry means the current folder.
  EXPECT_EQ(line["PATH"], tool_folder().string() + ":/usr/local/bin:/usr/bin");
  EXPECT_EQ(line["stdin"], "/dev/null");
  for (auto const folder : {"config", "keychain"}) {
    // The `struct` keyword is needed because `stat` names both a type and a function. The mask
    // keeps the permission bits, which must give access to the owner alone.
    struct stat mode{};
    ASSERT_EQ(::stat((temp_.path() / "data/dingtalk-dws" / folder).c_str(), &mode), 0);
    EXPECT_EQ(mode.st_mode & 0777, 0700u) << folder;
  }

  behave(R"({"loginDelayMs":0})");
  ok_reply("dingtalk_dws_bind");
  // The login is a process of its own that may record itself after the reply has come, so the test
  // polls for up to 10 s until three calls are on record.
  auto const deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && invocations().size() < 3) std::this_thread::sleep_for(10ms);
  // Stays null when no login is found, so the object check below stops the test before its fields
  // are read. The search goes by arguments because the login's place among the calls is not fixed.
  Json login;
  for (auto const& entry : invocations()) {
    if (entry["argv"] == Json::parse(R"(["auth","login"])")) login = entry;
  }
  ASSERT_TRUE(login.is_object());
  // The login is detached from all three streams, since nobody waits for its output.
  EXPECT_EQ(login["stdin"], "/dev/null");
  EXPECT_EQ(login["stdout"], "/dev/null");
  EXPECT_EQ(login["stderr"], "/dev/null");
}

TEST_F(DingTalkDwsTest, AHangingToolIsKilledAtTheLimit) {
  install_tool();
  profiles(kDemo);
  settings(R"({"enabled":true,"loginPending":false,"profile":"demo"})");
  // Long enough for the listing that select runs before its switch, even in a loaded sanitizer build.
  set_dingtalk_dws_time_limit_for_testing(1500ms);
  // The listing is left alone: selecting lists first, and a hang there would end the command
  // before it reached the switch.
  behave(R"({"auth logout":{"hang":true},"profile switch":{"hang":true}})");
  for (auto const& [name, body, text] : {std::tuple{"dingtalk_dws_unbind", "{}", kDwsLogoutFailedText},
                                         std::tuple{"dingtalk_dws_select_profile", R"({"profile":"demo"})", kDwsSwitchFailedText}}) {
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_reply(name, body), text);
    // A loose bound: the limit is 1.5 s, and the selection runs a listing before the call that
    // hangs. The rest is room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s) << name;
    auto const pid = invocations().back()["pid"].get<pid_t>();
    // Signal 0 delivers nothing and just checks that the process exists. A killed child that
    // nobody has waited for still counts as existing, so this also proves that it was reaped.
    EXPECT_NE(::kill(pid, 0), 0) << name << ": the tool still runs";
  }
  EXPECT_EQ(stored().profile, "demo");

  // A hanging listing is treated like a failed one: the command succeeds with no profiles.
  behave(R"({"profile list":{"hang":true}})");
  EXPECT_EQ(ok_reply("dingtalk_dws_get")["profiles"], Json::array());
}

TEST_F(DingTalkDwsTest, TaskEnvironmentOnlyWhileActive) {
  // PATH is set beforehand so that an untouched environment can be told from a changed one. The
  // call must report success in both states, because an inactive connector is no error.
  auto const variables = [&] {
    LaunchEnvironment environment;
    environment.set("PATH", "/before");
    EXPECT_TRUE(dingtalk_dws_task_env(app_, environment, "/skill:/artifact:/usr/bin"));
    return environment.applied_to({});
  };
  settings(R"({"enabled":true,"loginPending":false,"profile":"demo"})");
  EXPECT_EQ(variables(), (Environment{{"PATH", "/before"}}));  // no tool

  install_tool();
  // The tool's folder goes in front of the PATH passed as the argument, and the result replaces
  // "/before" instead of extending it.
  EXPECT_EQ(variables(), (Environment{{"DWS_CONFIG_DIR", config().string()},
                                      {"DWS_KEYCHAIN_DIR", (temp_.path() / "data/dingtalk-dws/keychain").string()},
                                      {"PATH", tool_folder().string() + ":/skill:/artifact:/usr/bin"}}));
  EXPECT_TRUE(invocations().empty());  // the active check never starts the tool

  settings(R"({"enabled":false,"loginPending":false,"profile":"demo"})");
  EXPECT_EQ(variables(), (Environment{{"PATH", "/before"}}));
}

TEST_F(DingTalkDwsTest, EnvironmentWithoutAnInheritedPathAndWithAnUnjoinableFolder) {
  temp_.write("resources/dws-runtime/dws", "");  // only its kind matters here
  auto const saved_path = std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
  ::unsetenv("PATH");
  // This builds the command without starting it, so the folders checked below are made by the
  // building step. With no PATH to extend, the tool's folder stands alone, with no separator after
  // it.
  auto const command = dws_command(app_, {"x"});
  ::setenv("PATH", saved_path.c_str(), 1);
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->environment->at("PATH"), tool_folder().string());
  EXPECT_TRUE(fs::is_directory(config()));
  EXPECT_TRUE(fs::is_directory(temp_.path() / "data/dingtalk-dws/keychain"));

  // A ":" in the tool's folder would split it into two entries: the join refuses instead.
  HeadlessApp colon(HeadlessApp::Paths{temp_.path() / "data", temp_.path() / "logs", temp_.path() / "res:x"});
  temp_.write("res:x/dws-runtime/dws", "");
  auto const refused = dingtalk_dws_env(colon, "/usr/bin");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "path segment contains separator `:`");
}

// The shipped skill is a tree made by the test beside a placeholder tool; the agent home is under data/.
class DingTalkDwsSkillSync : public DingTalkDwsTest {
 protected:
  DingTalkDwsSkillSync() {
    // An empty file will do, because syncing checks that the tool is there and never runs it. With
    // the settings below, the connector starts out active in each of these tests.
    temp_.write("resources/dws-runtime/dws", "");
    settings(R"({"enabled":true,"loginPending":false,"profile":"demo"})");
  }
  fs::path home() const { return temp_.path() / "data/omp-home"; }
  fs::path installed() const { return home() / "skills/dws"; }
  fs::path shipped() const { return tool_folder() / "skills/dws"; }
  void ship(std::string const& relative, std::string const& text) { temp_.write(shipped() / relative, text); }
  Status sync() { return sync_dingtalk_dws_skill(app_, home()); }
};

TEST_F(DingTalkDwsSkillSync, ActiveReplacesTheWholeCopy) {
  ship("SKILL.md", "v1");
  ship("references/a.md", "a1");
  ASSERT_TRUE(sync());
  // This file and the leftover staging folder stand for what may lie around from before; neither
  // may survive, since the copy is replaced and not merged.
  temp_.write(installed() / "notes.md", "only in the installed copy");
  temp_.write(home() / "skills" / kDwsSkillStagingFolderName / "half.md", "left by an interrupted refresh");

  ship("SKILL.md", "v2");
  fs::remove(shipped() / "references/a.md");
  ship("references/b.md", "b2");
  ASSERT_TRUE(sync());
  EXPECT_EQ(read_file_text(installed() / "SKILL.md").value(), "v2");
  EXPECT_EQ(read_file_text(installed() / "references/b.md").value(), "b2");
  EXPECT_FALSE(fs::exists(installed() / "references/a.md"));
  EXPECT_FALSE(fs::exists(installed() / "notes.md"));
  EXPECT_FALSE(fs::exists(home() / "skills" / kDwsSkillStagingFolderName));
  std::vector<std::string> left;
  // Listing the folder catches leftovers under names the test does not know, such as a backup of
  // the old copy.
  for (auto const& entry : fs::directory_iterator(home() / "skills")) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"dws"});  // no backup, no staging
}

TEST_F(DingTalkDwsSkillSync, ActiveRefusesAShippedLinkAnywhere) {
  ship("SKILL.md", "v1");
  ship("deep/er/file.md", "x");
  ASSERT_TRUE(sync());
  temp_.write("secret.txt", "not for the agent");
  // One link lies deep in the tree and one at its top, so a check of the first level alone would
  // not pass.
  for (auto const& link : {shipped() / "deep/er/link", shipped() / "top"}) {
    fs::create_symlink(temp_.path() / "secret.txt", link);
    auto const synced = sync();
    ASSERT_FALSE(synced) << link;
    EXPECT_EQ(synced.error(), kDwsSkillLinkText);
    EXPECT_EQ(read_file_text(installed() / "SKILL.md").value(), "v1") << "the installed copy stays";
    // Removed again so that the next round is refused for its own link and not for this one.
    fs::remove(link);
  }
  // The link points at the folder that holds the shipped tree itself, so a copy that followed it
  // would walk back into its own source.
  fs::create_directory_symlink(temp_.path(), shipped() / "folder-link");
  EXPECT_EQ(sync().error(), kDwsSkillLinkText);
}

TEST_F(DingTalkDwsSkillSync, MissingToolOrManifest) {
  auto synced = sync();  // active, but the shipped skill has no SKILL.md
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error(), kDwsSkillMissingText);
  fs::create_directories(shipped() / "SKILL.md");  // a folder of that name is no manifest
  EXPECT_EQ(sync().error(), kDwsSkillMissingText);

  // Without the tool the connector is inactive: the installed copy goes and nothing is copied.
  temp_.write(installed() / "SKILL.md", "old");
  // The shipped `SKILL.md` is still a folder, yet the sync below succeeds: whether the connector
  // is active is decided before the manifest is looked at.
  fs::remove(tool_folder() / "dws");
  EXPECT_TRUE(sync());
  EXPECT_FALSE(fs::exists(installed()));
  EXPECT_EQ(resolve_dws_executable(app_).error(), kDwsRuntimeMissingText);
}

TEST_F(DingTalkDwsSkillSync, InactiveRemovesTheInstalledCopyButNeverALinksTarget) {
  settings(R"({"enabled":false,"loginPending":false,"profile":"demo"})");
  EXPECT_TRUE(sync());  // nothing there: nothing to do
  // An inactive sync does not create the parent folder either.
  EXPECT_FALSE(fs::exists(home() / "skills"));

  temp_.write(installed() / "SKILL.md", "old");
  EXPECT_TRUE(sync());
  EXPECT_FALSE(fs::exists(installed()));

  temp_.write("mine/SKILL.md", "the user's own");
  fs::create_directories(home() / "skills");
  fs::create_directory_symlink(temp_.path() / "mine", installed());
  EXPECT_TRUE(sync());
  // `symlink_status` looks at the link itself. A plain `exists` would follow it, and a link with a
  // lost target would pass as removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(installed())));
  EXPECT_EQ(read_file_text(temp_.path() / "mine/SKILL.md").value(), "the user's own");
}

}  // namespace
}  // namespace orv
