// Task creation with the connectors' task services: a resource folder made by the test whose runtime is the
// stand-in runtime and whose DingTalk Workspace tool is the stand-in `dws` of this build.

#include "accounts/local_vault.h"
#include "accounts/session_credentials.h"
#include "agent_runtime/pi_task_args.h"
#include "agent_runtime/pi_task_create.h"
#include "agent_runtime/pi_task_services.h"
#include "agent_runtime/runtime_paths.h"
#include "command/command_args.h"
#include "host/headless_app.h"
#include "layout/bundled_runtimes.h"
#include "skills/connector_task_services.h"
#include "skills/dingtalk_dws.h"
#include "skills/github_plugin.h"
#include "skills/personal_skill_install.h"
#include "skills/task_skills.h"
#include "tests/integration/pi_stand_in.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::testing::RecordingHost;
using orv::testing::TempDir;

// Creates tasks through create_pi_task against a temporary resource and data folder and checks
// what the runtime child received. The fixture fills the folders and puts the session, the vault
// and the connector services on the app. Each test then writes connector settings or skill files
// and creates tasks, whose launcher makes the child record its environment and its frames. A test
// must write those files before the create they should affect, and several tests change them and
// create a second task to see the effect undone.
fs::path stand_in_tool() {
  // The test program sits one folder below the build root, so two steps up reach it: /b/tests/t
  // gives /b.
  auto const build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  // The copy among the build's resources wins over the one beside the dev services when both
  // exist.
  for (auto const& candidate : {build / "src/resources/dws-runtime/dws", build / "tools/dev-services/dws"}) {
    if (fs::exists(candidate)) return candidate;
  }
  // An empty path means that neither copy was built. Tests that need the tool assert on this
  // before install_tool, because copying from an empty path would throw.
  return {};
}

class ConnectorsTaskCreateTest : public ::testing::Test {
 protected:
  // EXPECT is used here because gtest's ASSERT macros contain a return and do not compile in a
  // constructor.
  ConnectorsTaskCreateTest()
      : app_(HeadlessApp::Paths{temp_.path() / "data", temp_.path() / "logs", temp_.path() / "resources"}),
        host_(std::make_shared<RecordingHost>(temp_.path() / "logs")) {
    temp_.write("resources/pi-runtime/pi-sdk-runtime.mjs", read_file_text(testing::stand_in_script()).value());
    // Empty files do for the two tool folders: the tests only look for those folders in PATH.
    temp_.write("resources/artifact-runtime/python3", "");
    for (auto const name : kSkillRuntimeFiles) temp_.write(fs::path("resources/skill-runtime") / name, "");
    // The address is on loopback, so a request to it could not leave the machine.
    temp_.write("data/provider-settings.json", R"({"baseUrl":"http://127.0.0.1:9/v1/"})");
    auto session = std::make_shared<SessionCredentials>();
    EXPECT_TRUE(set_session_model_api_key(*session, "sk-test"));
    // All three registrations happen before any create, since create_pi_task gets the app and not
    // the services themselves.
    app_.state().manage(session);
    manage_credential_vault(app_);
    manage_connector_task_services(app_);
  }
  // The destructor body runs before the members are destroyed, so host_ and state_ are still alive
  // while the runtime children are reaped.
  ~ConnectorsTaskCreateTest() override { reap_pi_processes(*host_, state_); }

  // Called by the DingTalk tests only, so the others run without a tool in the resource folder.
  // Call it once per test: copy_file throws when the target already exists.
  void install_tool() {
    fs::create_directories(temp_.path() / "resources/dws-runtime");
    fs::copy_file(stand_in_tool(), temp_.path() / "resources/dws-runtime/dws");
    // The skill shipped beside the tool, which an active connector installs at every task start.
    temp_.write("resources/dws-runtime/skills/dws/SKILL.md", "---\nname: dws\ndescription: DingTalk\n---\n");
  }

  // One file per task id keeps the frames of two tasks in the same test apart.
  fs::path frames(std::string const& task_id) const { return temp_.path() / ("frames-" + task_id); }
  // The first frame the runtime of `task_id` received.
  Json create_frame(std::string const& task_id) const {
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // A file that is not there yet reads as empty text and is simply tried again.
      auto const text = read_file_text(frames(task_id)).value_or("");
      // Parsing waits for the first newline, so a half-written frame is never parsed. From
      // {"a":1}, a newline and {"b only {"a":1} is used.
      if (auto const end = text.find('\n'); end != std::string::npos) return Json::parse(text.substr(0, end));
      std::this_thread::sleep_for(10ms);
    }
    // ADD_FAILURE records the failure and goes on, which a function with a return value needs;
    // FAIL would return without one.
    ADD_FAILURE() << "the runtime recorded no frame";
    return Json::object();
  }

  // Creates the task and answers the environment its runtime child started with. `extra` goes into the
  // command's arguments after the model.
  Json create_and_dump_env(std::string const& task_id, std::string const& extra = "", fs::path const& cwd = {}) {
    auto const dump = temp_.path() / ("env-" + task_id + ".json");
    // The launcher is rewritten for each create, so the child gets the paths of this task. "$@"
    // keeps the arguments it was started with, the recording options follow them, and exec lets
    // node take over the shell's process id. The task id goes unescaped into shell quotes, JSON
    // and file names, so it must be plain text without quotes.
    auto const launcher = temp_.write("resources/pi-runtime/node",
                                      fmt::format("#!/bin/sh\nexec node \"$@\" --task '{}' --env-dump '{}' --record '{}'\n",
                                                  task_id, dump.string(), frames(task_id).string()));
    // The launcher is started as a program and so needs the execute bit.
    fs::permissions(launcher, fs::perms::owner_all);
    // `extra` must be empty or begin with a comma, because it lands directly behind the model:
    // ,"enabledSkillNames":[] gives {"taskId":"t","cwd":"","model":"m1","enabledSkillNames":[]}.
    // The folder goes through dump() so that special characters in it are escaped.
    CommandBody const parsed =
        Json::parse(fmt::format(R"({{"taskId":"{}","cwd":{},"model":"m1"{}}})", task_id, Json(cwd.string()).dump(), extra));
    auto args = decode_pi_task_create_args(CommandArgs("pi_task_create", parsed));
    EXPECT_TRUE(args);
    auto const created = create_pi_task(app_, host_, state_, workspaces_, *args);
    EXPECT_TRUE(created) << (created ? "" : created.error());
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto text = read_file_text(dump); text && !text->empty()) {
        // The dump can be seen while it is still being written. Text that does not parse is read
        // again until the deadline.
        if (auto parsed_dump = parse_json(*text)) return (*parsed_dump)["env"];
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the runtime wrote no environment";
    return Json::object();
  }

  // Declared first because app_ and host_ are built from its path; members are destroyed in
  // reverse, so it also goes last.
  TempDir temp_;
  HeadlessApp app_;
  std::shared_ptr<RecordingHost> host_;
  PiRuntimeState state_;
  PiWorkspaceRegistry workspaces_;
};

TEST_F(ConnectorsTaskCreateTest, DingTalkDwsActiveGivesTheToolFirstInPath) {
  ASSERT_FALSE(stand_in_tool().empty()) << "the stand-in dws is not built";
  install_tool();
  // Enabled with no login pending is the state these tests use for an active connector.
  temp_.write("data/dingtalk-dws.json", R"({"enabled":true,"loginPending":false,"profile":"demo"})");
  auto const env = create_and_dump_env("task-active");
  auto const resources = temp_.path() / "resources";
  EXPECT_EQ(env["DWS_CONFIG_DIR"], (temp_.path() / "data/dingtalk-dws/config").string());
  EXPECT_EQ(env["DWS_KEYCHAIN_DIR"], (temp_.path() / "data/dingtalk-dws/keychain").string());
  auto const path = env["PATH"].get<std::string>();
  // The tool's folder comes before the two bundled runtimes, so its dws is found ahead of another
  // one later in PATH.
  EXPECT_TRUE(path.starts_with((resources / "dws-runtime").string() + ":" + (resources / "skill-runtime").string() +
                               ":" + (resources / "artifact-runtime").string()))
      << path;
  // An empty PATH entry stands for the current directory, so a doubled or trailing colon would
  // make programs in the task's folder run by name.
  EXPECT_EQ(path.find("::"), std::string::npos) << path;
  EXPECT_FALSE(path.ends_with(":")) << path;
}

TEST_F(ConnectorsTaskCreateTest, DingTalkDwsInactiveLeavesTheEnvironment) {
  ASSERT_FALSE(stand_in_tool().empty()) << "the stand-in dws is not built";
  install_tool();
  // Only the enabled flag differs from the active case. The tool is installed here too, so its
  // presence alone must not change the environment.
  temp_.write("data/dingtalk-dws.json", R"({"enabled":false,"loginPending":false,"profile":"demo"})");
  auto const env = create_and_dump_env("task-inactive");
  EXPECT_FALSE(env.contains("DWS_CONFIG_DIR"));
  EXPECT_FALSE(env.contains("DWS_KEYCHAIN_DIR"));
  EXPECT_TRUE(env["PATH"].get<std::string>().starts_with((temp_.path() / "resources/skill-runtime").string() + ":"));
}

TEST_F(ConnectorsTaskCreateTest, GithubPluginReadyGivesTheSkillAndTheToken) {
  std::string const token = "ghp_taskToken0123456789abcdef";
  // The child could inherit these from the shell that runs the test, and the checks after
  // switching off would then fail.
  for (auto const name : {"ORVENDALE_GITHUB_TOKEN", "GH_TOKEN", "GITHUB_TOKEN"}) ::unsetenv(name);  // none inherited
  // The token is stored in the vault alone; the settings file below carries just the flag and the
  // account.
  ASSERT_TRUE(vault_save_github_token(*managed_vault(app_).value(), token));
  temp_.write("data/github-plugin.json", R"({"enabled":true,"account":"octo-demo","displayName":null})");
  auto const skill = temp_.path() / "data/omp-home/skills/github-workflow/SKILL.md";

  auto env = create_and_dump_env("task-ready");
  EXPECT_EQ(env["ORVENDALE_GITHUB_TOKEN"], token);
  EXPECT_EQ(env["GH_TOKEN"], token);
  EXPECT_EQ(env["GITHUB_TOKEN"], token);
  EXPECT_EQ(read_file_text(skill).value(), github_workflow_skill_text());

  // The token stays in the vault, so its absence from the next environment follows from the flag.
  temp_.write("data/github-plugin.json", R"({"enabled":false,"account":"octo-demo","displayName":null})");
  env = create_and_dump_env("task-off");
  EXPECT_FALSE(env.contains("ORVENDALE_GITHUB_TOKEN"));
  EXPECT_FALSE(env.contains("GH_TOKEN"));
  EXPECT_FALSE(env.contains("GITHUB_TOKEN"));
  // The skill's whole folder has to go, not just its SKILL.md.
  EXPECT_FALSE(fs::exists(skill.parent_path()));
}

TEST_F(ConnectorsTaskCreateTest, ACreateWithoutSkillNamesGetsTheResolvedOnes) {
  // Written as b then a, while the frame is expected to list a then b: the names are sorted, not
  // in order of creation.
  temp_.write("data/omp-home/skills/b/SKILL.md", "---\nname: b\ndescription: d\n---\n");
  temp_.write("data/omp-home/skills/a/SKILL.md", "---\nname: a\ndescription: d\n---\n");
  create_and_dump_env("task-resolved");
  EXPECT_EQ(create_frame("task-resolved")["enabledSkillNames"], Json::parse(R"(["a","b"])"));

  // A list of its own, even an empty one, is sent as it came.
  create_and_dump_env("task-own", R"(,"enabledSkillNames":[])");
  EXPECT_EQ(create_frame("task-own")["enabledSkillNames"], Json::array());
  // An explicit null counts as no list and gets the resolved names, unlike the empty list above.
  create_and_dump_env("task-null", R"(,"enabledSkillNames":null)");
  EXPECT_EQ(create_frame("task-null")["enabledSkillNames"], Json::parse(R"(["a","b"])"));
}

TEST_F(ConnectorsTaskCreateTest, ABrokenProjectSkillStartsTheTaskWithNoSkills) {
  temp_.write("data/omp-home/skills/a/SKILL.md", "---\nname: a\ndescription: d\n---\n");
  auto const project = temp_.path() / "project";
  // Without front matter the skill has no name or description.
  temp_.write("project/.omp/skills/bad/SKILL.md", "no front matter\n");
  create_and_dump_env("task-broken", "", project);
  // One broken project skill empties the whole list, the valid personal skill a included, yet the
  // create itself succeeds.
  EXPECT_EQ(create_frame("task-broken")["enabledSkillNames"], Json::array());
  fs::remove_all(project / ".omp/skills/bad");
  temp_.write("project/.omp/skills/c/SKILL.md", "---\nname: c\ndescription: d\n---\n");
  create_and_dump_env("task-project", "", project);
  // With the broken folder gone, the personal skill a and the project's c are merged into one
  // list.
  EXPECT_EQ(create_frame("task-project")["enabledSkillNames"], Json::parse(R"(["a","c"])"));
}

TEST_F(ConnectorsTaskCreateTest, DingTalkDwsActiveInstallsTheSkillAndNoPersonalDwsIsLost) {
  ASSERT_FALSE(stand_in_tool().empty()) << "the stand-in dws is not built";
  install_tool();
  // A second file shows that the skill is installed as a folder and not as SKILL.md alone.
  temp_.write("resources/dws-runtime/skills/dws/references/api.md", "api");
  auto const skills = temp_.path() / "data/omp-home/skills";

  // The user cannot install a personal skill named dws, so the connector's folder is never theirs.
  temp_.write("mine/SKILL.md", "---\nname: dws\ndescription: mine\n---\n");
  // The folder is called mine, so the refusal can only come from the name in its front matter.
  auto const refused = install_personal_skill_folder(skills, temp_.path() / "mine", 1, PersonalCapabilityType::Skill, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "个人 Skill 名称“dws”为系统保留，请修改 SKILL.md 中的 name");
  EXPECT_FALSE(fs::exists(skills / "dws"));

  temp_.write("data/dingtalk-dws.json", R"({"enabled":true,"loginPending":false,"profile":"demo"})");
  auto const env = create_and_dump_env("task-dws");
  EXPECT_EQ(env["DWS_CONFIG_DIR"], (temp_.path() / "data/dingtalk-dws/config").string());
  EXPECT_EQ(read_file_text(skills / "dws/references/api.md").value(), "api");
  EXPECT_EQ(create_frame("task-dws")["enabledSkillNames"], Json::parse(R"(["dws"])"));

  // Switching off must undo the install at the next create: the folder disappears and dws leaves
  // the list.
  temp_.write("data/dingtalk-dws.json", R"({"enabled":false,"loginPending":false,"profile":"demo"})");
  create_and_dump_env("task-off");
  EXPECT_FALSE(fs::exists(skills / "dws"));
  EXPECT_EQ(create_frame("task-off")["enabledSkillNames"], Json::array());
}

}  // namespace
}  // namespace orv
