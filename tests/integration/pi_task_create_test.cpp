// Task creation end to end: a resource folder made by the test whose runtime is the stand-in runtime.

#include <csignal>
#include <cstdlib>

#include "accounts/session_credentials.h"
#include "agent_runtime/pi_task_args.h"
#include "agent_runtime/pi_task_create.h"
#include "agent_runtime/pi_task_prompt.h"
#include "agent_runtime/pi_task_services.h"
#include "agent_runtime/runtime_paths.h"
#include "command/command_args.h"
#include "host/headless_app.h"
#include "layout/bundled_runtimes.h"
#include "skills/project_skills.h"
#include "tests/integration/pi_stand_in.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::testing::RecordingHost;
using orv::testing::TempDir;

// A host whose log folder lookups can be made slow, so that a child gets time to act before a frame is sent.
class SlowLogHost final : public PiRuntimeHost {
 public:
  // The wrapped host is the fixture's own RecordingHost, so whatever goes through this wrapper can
  // still be awaited and read there.
  explicit SlowLogHost(std::shared_ptr<RecordingHost> inner) : inner_(std::move(inner)) {}
  void emit(std::string_view event, Json const& payload) override { inner_->emit(event, payload); }
  // While slow_ is set, each call sleeps 400 ms on the caller's thread before it answers. Only
  // this lookup is delayed; emit() passes straight through, so events keep their timing.
  fs::path log_dir() const override {
    if (slow_.load()) std::this_thread::sleep_for(400ms);
    return inner_->log_dir();
  }
  // Atomic, because the test thread may flip it while another thread is inside log_dir().
  std::atomic<bool> slow_{false};

 private:
  std::shared_ptr<RecordingHost> inner_;
};

// Gives the JSON value on line `index`, counted from 0. With the text "{}\n[1]\n" and index 1, the
// first newline is at 2, so start becomes 3; the next newline is at 6, and substr(3, 3) is "[1]".
// The file and the wanted line must already exist: a failed find gives npos, and npos + 1 wraps to
// 0, back to the first line. Callers therefore first wait for an event or a line count.
Json read_json_lines_at(fs::path const& file, std::size_t index) {
  auto const text = read_file_text(file).value();
  std::size_t start = 0;
  for (std::size_t n = 0; n < index; ++n) start = text.find('\n', start) + 1;
  return Json::parse(text.substr(start, text.find('\n', start) - start));
}

// Counts newlines, so a line still being written does not count until it is complete. A missing
// file counts as 0, which lets a test poll before the child has created it.
std::size_t line_count(fs::path const& file) {
  auto const text = read_file_text(file);
  return text ? static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')) : 0;
}

// Polls on the calling thread with 5 ms pauses. The condition is tested at least once, even with a
// timeout of zero.
bool wait_for(std::function<bool()> const& done, std::chrono::milliseconds timeout = 10s) {
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, so that a condition which came true during the final sleep still counts.
  return done();
}

// Lays out the data, log and resource folders that task creation needs, all but the Node program
// itself. A test adds that with write_node_launcher(), so a test can also see what happens without
// it.
class PiTaskCreateTest : public ::testing::Test {
 protected:
  // The initialisers use temp_ and recording_, so those members have to stay declared before app_
  // and host_.
  PiTaskCreateTest()
      : app_(HeadlessApp::Paths{temp_.path() / "data", temp_.path() / "logs", temp_.path() / "resources"}),
        recording_(std::make_shared<RecordingHost>(temp_.path() / "logs")),
        host_(std::make_shared<SlowLogHost>(recording_)) {
    temp_.write("resources/pi-runtime/pi-sdk-runtime.mjs", read_file_text(testing::stand_in_script()).value());
    // Empty files are enough here and in the loop below: the tests depend on their being present,
    // not on what they contain.
    temp_.write("resources/artifact-runtime/python3", "");
    for (auto const name : kSkillRuntimeFiles) temp_.write(fs::path("resources/skill-runtime") / name, "");
    temp_.write("data/provider-settings.json", R"({"baseUrl":"http://127.0.0.1:9/v1/"})");
    auto session = std::make_shared<SessionCredentials>();
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(set_session_model_api_key(*session, "sk-test"));
    app_.state().manage(session);
    // The skills' scan of the project folder, as the program's set-up places it.
    auto services = std::make_shared<PiTaskServices>();
    services->scan_project_skills = scan_project_skills;
    app_.state().manage(services);
  }
  // Tests may leave their runtimes running. They are ended here, in the destructor's body, while
  // the host, the state and the temporary folder still exist.
  ~PiTaskCreateTest() override { reap_pi_processes(*host_, state_); }

  // The runtime program: the machine's Node with the stand-in's test arguments after the script.
  void write_node_launcher(std::string const& task_id, std::string const& tag, std::string const& extra = "",
                           std::string const& runtime_options = "") {
    // `extra` becomes shell text ahead of the exec and has to bring its own newline. The exec
    // matters: node replaces the shell and keeps its pid, so a signal sent to the registered child
    // reaches the runtime itself. "$@" passes on the arguments that creation gave, and the test's
    // own options follow them. A later call overwrites the launcher, which then serves the next
    // create.
    auto const launcher = temp_.write(
        "resources/pi-runtime/node",
        fmt::format("#!/bin/sh\n{}exec node \"$@\" --task '{}' --record '{}' --env-dump '{}' {}\n",
                    extra, task_id, frames(tag).string(), env_dump(tag).string(), runtime_options));
    // Without the execute permission the start itself would fail, which is what
    // AStartFailureNamesTheProgram relies on.
    fs::permissions(launcher, fs::perms::owner_all);
  }
  // The tag keeps the records of two runtimes of one task apart, such as "first" and "second" in
  // the restart test.
  fs::path frames(std::string const& tag) const { return temp_.path() / ("frames-" + tag); }
  fs::path env_dump(std::string const& tag) const { return temp_.path() / ("env-" + tag + ".json"); }

  // Runs the decoding and the creation as one step, so a test sees the error text of whichever
  // failed first. Malformed JSON in `body` throws instead of giving a Status.
  Status create(std::string_view body) {
    CommandBody const parsed = Json::parse(body);
    auto args = decode_pi_task_create_args(CommandArgs("pi_task_create", parsed));
    if (!args) return fail(args.error());
    return create_pi_task(app_, host_, state_, workspaces_, *args);
  }

  // Collects the log records of one task in file order, each as "event|detail", for example
  // "core_create_reused|existing process". A log that does not exist yet gives an empty list.
  std::vector<std::string> log_events(std::string const& task_id) const {
    std::vector<std::string> events;
    auto const text = read_file_text(temp_.path() / "logs" / "pi-runtime.log");
    if (!text) return events;
    std::size_t start = 0;
    while (start < text->size()) {
      auto const end = text->find('\n', start);
      auto const record = Json::parse(text->substr(start, end - start));
      if (record["taskId"] == task_id) events.push_back(record["event"].get<std::string>() + "|" +
                                                        record["detail"].get<std::string>());
      // Each record has to end in a newline: after the last one, start equals the size of the text
      // and the loop ends.
      start = end + 1;
    }
    return events;
  }

  Json status(std::string const& task_id) const { return read_pi_task_status(state_, task_id).value(); }

  // Declared first and so destroyed last: the members below are built from its paths.
  TempDir temp_;
  HeadlessApp app_;
  std::shared_ptr<RecordingHost> recording_;
  std::shared_ptr<SlowLogHost> host_;
  PiRuntimeState state_;
  PiWorkspaceRegistry workspaces_;
};

TEST_F(PiTaskCreateTest, StartsTheRuntimeInTheStandaloneWorkspaceAndReusesIt) {
  write_node_launcher("task-1", "a");
  ::setenv("PYTHONHOME", "/inherited", 1);
  // PYTHONHOME is set in this process just for the duration of the create, so the check on the
  // environment dump shows that it is removed and not merely absent.
  auto const created = create(R"({"taskId":"task-1","cwd":"","model":"m1","enabledSkillNames":["s"]})");
  ::unsetenv("PYTHONHOME");
  ASSERT_TRUE(created) << created.error();
  // The line count below has no wait of its own; it relies on this event arriving after the
  // runtime has recorded the create frame.
  ASSERT_TRUE(recording_->wait_for_type("runtime_ready"));

  auto const home = temp_.path() / "data" / "omp-home";
  // An empty cwd selects a folder named after the task id. canonical() throws if the folder is
  // missing, so this line also proves that creation made it.
  auto const workspace = fs::canonical(home / "standalone-workspaces" / "task-1");
  EXPECT_EQ(workspaces_.lookup("task-1").value(), workspace);

  ASSERT_EQ(line_count(frames("a")), 1u);
  auto const frame = read_json_lines_at(frames("a"), 0);
  EXPECT_EQ(frame["command"], "create");
  // Without a requestId in the request, the id is built from the command and the task id: "create"
  // and "task-1" give "create:task-1".
  EXPECT_EQ(frame["id"], "create:task-1");
  EXPECT_EQ(frame["requestId"], "create:task-1");
  EXPECT_EQ(frame["taskId"], "task-1");
  EXPECT_EQ(frame["cwd"], workspace.string());
  EXPECT_EQ(frame["agentDir"], home.string());
  EXPECT_EQ(frame["model"], "m1");
  EXPECT_EQ(frame["enabledSkillNames"], Json::parse(R"(["s"])"));
  EXPECT_EQ(frame["skillPaths"], Json::array({(home / "skills").string()}));
  EXPECT_EQ(frame["extensionRoots"], Json::array({(home / "extensions").string(),
                                                  (temp_.path() / "data/pi-home/extensions").string()}));
  EXPECT_EQ(frame["allowExtensions"], false);
  // A value left out of the request is sent as null, not dropped, which is why the number of keys
  // below can be exact.
  EXPECT_EQ(frame["sessionPath"], nullptr);
  EXPECT_EQ(frame["browserEnabled"], true);
  EXPECT_EQ(frame.size(), 32u);  // the 29 payload keys, id, command and taskId

  auto const dump = Json::parse(read_file_text(env_dump("a")).value());
  EXPECT_EQ(dump["cwd"], workspace.string());
  auto const& env = dump["env"];
  auto const resources = temp_.path() / "resources";
  EXPECT_EQ(env["PI_API_KEY"], "sk-test");
  EXPECT_EQ(env["ORVENDALE_PRIVATE_API_KEY"], "sk-test");
  // The trailing slash of the configured address is gone.
  EXPECT_EQ(env["PI_MODEL_BASE_URL"], "http://127.0.0.1:9/v1");
  EXPECT_EQ(env["PI_CODING_AGENT_DIR"], home.string());
  EXPECT_EQ(env["ORVENDALE_OMP_HOME"], home.string());
  EXPECT_EQ(env["PI_CODING_AGENT_SESSION_DIR"], (home / "sessions").string());
  EXPECT_EQ(env["PI_RUNTIME_LOG"], (temp_.path() / "logs" / "pi-runtime.log").string());
  EXPECT_EQ(env["ORVENDALE_SKILL_RUNTIME"], (resources / "skill-runtime").string());
  EXPECT_EQ(env["ORVENDALE_ARTIFACT_PYTHON"], (resources / "artifact-runtime" / "python3").string());
  EXPECT_EQ(env["PI_CU_MANAGED_SOCKET"], "1");
  EXPECT_EQ(env["PI_CU_SOCKET_PATH"], (temp_.path() / "data/pi-computer-use/bridge.sock").string());
  EXPECT_FALSE(env.contains("PI_COMPUTER_USE_WINDOWS_HELPER_PATH"));
  EXPECT_FALSE(env.contains("PYTHONHOME"));
  EXPECT_FALSE(env.contains("GH_TOKEN"));
  EXPECT_EQ(env["PYTHONIOENCODING"], "utf-8");
  // The bundled folders come first, so their programs win over the machine's programs of the same
  // name. The inherited folders still have to follow, because the launcher finds the real node
  // through PATH.
  EXPECT_TRUE(env["PATH"].get<std::string>().starts_with(
      (resources / "skill-runtime").string() + ":" + (resources / "artifact-runtime").string() + ":"));
  // The variable holds JSON as text inside the JSON dump, so it needs a second parse.
  auto const headers = Json::parse(env["PI_REQUEST_HEADERS_JSON"].get<std::string>());
  EXPECT_EQ(headers["X-Orvendale-Mode"], "task");

  // A second create while the runtime lives sends nothing: the next frame the runtime reads is the prompt.
  auto const generation = status("task-1")["generation"];
  // This folder does not exist, and a create that starts a runtime refuses such a folder. Success
  // here shows that a living runtime is found before cwd is looked at.
  ASSERT_TRUE(create(R"({"taskId":"task-1","cwd":"/nonexistent"})"));
  EXPECT_EQ(status("task-1")["generation"], generation);
  CommandBody const prompt = Json::parse(R"({"taskId":"task-1","text":"hello","requestId":"p-1","images":["img"]})");
  ASSERT_TRUE(prompt_pi_task(*host_, state_, decode_pi_task_prompt_args(CommandArgs("pi_task_prompt", prompt)).value()));
  CommandBody const tool_result = Json::parse(R"({"taskId":"task-1","toolCallId":"c1","result":{"ok":1}})");
  ASSERT_TRUE(send_pi_tool_result(
      *host_, state_, decode_pi_tool_result_args(CommandArgs("pi_task_tool_result", tool_result)).value()));
  // Three lines are the create, the prompt and the tool result. A second create frame would take
  // index 1 and fail the prompt check below.
  ASSERT_TRUE(wait_for([&] { return line_count(frames("a")) == 3; }));
  auto const prompt_frame = read_json_lines_at(frames("a"), 1);
  EXPECT_EQ(prompt_frame["command"], "prompt");
  // A requestId given by the caller is used as it is, unlike the built id of the create frame.
  EXPECT_EQ(prompt_frame["id"], "p-1");
  EXPECT_EQ(prompt_frame["text"], "hello");
  EXPECT_EQ(prompt_frame["images"], Json::parse(R"(["img"])"));
  EXPECT_EQ(prompt_frame["planning"], nullptr);
  EXPECT_EQ(prompt_frame.size(), 20u);  // the 17 payload keys, id, command and taskId
  auto const tool_frame = read_json_lines_at(frames("a"), 2);
  // Comparing the compact text checks the whole frame at once, so an extra key fails too. The id
  // joins the task and the tool call: "tool-result:task-1:c1".
  EXPECT_EQ(to_compact_json(tool_frame),
            R"({"command":"tool_result","error":null,"id":"tool-result:task-1:c1","requestId":"tool-result:task-1:c1",)"
            R"("result":{"ok":1},"taskId":"task-1","toolCallId":"c1"})");

  // Only the first record has a fixed place. The others are searched for, since further records
  // may lie between them.
  auto const events = log_events("task-1");
  EXPECT_EQ(events[0], "core_create_start|pi_task_create");
  EXPECT_NE(std::find(events.begin(), events.end(), "core_task_registered|pi process inserted"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "core_create_reused|existing process"), events.end());
}

TEST_F(PiTaskCreateTest, TheCreateFrameListsTheProjectSkillFolders) {
  write_node_launcher("task-6", "a");
  // A folder below skills/ that holds a SKILL.md is listed itself, while the loose notes.md beside
  // it is not.
  temp_.write("project/.pi/skills/b-skill/SKILL.md", "---\nname: b\ndescription: d\n---\n");
  temp_.write("project/.pi/skills/notes.md", "not a skill");
  // Here SKILL.md lies directly in the skills folder, so that folder is the one listed.
  temp_.write("project/.claude/skills/SKILL.md", "---\nname: c\ndescription: d\n---\n");
  auto const project = fs::canonical(temp_.path() / "project");
  Json args = {{"taskId", "task-6"}, {"cwd", project.string()}};
  ASSERT_TRUE(create(args.dump()));
  ASSERT_TRUE(recording_->wait_for_type("runtime_ready"));
  auto const frame = read_json_lines_at(frames("a"), 0);
  auto const home = temp_.path() / "data" / "omp-home";
  // The order is part of the check: the application's own skills folder first, then .pi, then
  // .claude.
  EXPECT_EQ(frame["skillPaths"], Json::array({(home / "skills").string(), (project / ".pi/skills/b-skill").string(),
                                              (project / ".claude/skills").string()}));
}

TEST_F(PiTaskCreateTest, AFailedProjectScanSendsTheSkillsFolderAlone) {
  write_node_launcher("task-7", "a");
  temp_.write("project/.github/skills", "a file where a folder belongs");
  // This skill is valid and would be listed by a scan that succeeded. Its absence from the frame
  // shows that one bad folder drops the whole scan result, while the create still succeeds.
  temp_.write("project/.pi/skills/b-skill/SKILL.md", "---\nname: b\ndescription: d\n---\n");
  auto const project = fs::canonical(temp_.path() / "project");
  Json args = {{"taskId", "task-7"}, {"cwd", project.string()}};
  ASSERT_TRUE(create(args.dump()));
  ASSERT_TRUE(recording_->wait_for_type("runtime_ready"));
  auto const frame = read_json_lines_at(frames("a"), 0);
  EXPECT_EQ(frame["skillPaths"], Json::array({(temp_.path() / "data/omp-home/skills").string()}));
}

TEST_F(PiTaskCreateTest, ACreateAfterTheRuntimeDiedStartsANewGeneration) {
  write_node_launcher("task-2", "first");
  ASSERT_TRUE(create(R"({"taskId":"task-2","cwd":""})"));
  auto const first = status("task-2")["generation"].get<std::uint64_t>();
  // Lets the first runtime get as far as reading its frame, so that the kill hits a working
  // process.
  ASSERT_TRUE(wait_for([&] { return line_count(frames("first")) == 1; }));
  {
    // The lock covers the lookup and the kill and is released at the end of the block. status()
    // needs the same lock, so the wait below could not go on while it was held.
    auto processes = state_.lock();
    ::kill((*processes)->at("task-2").child.pid(), SIGKILL);
  }
  // An entry already removed and one that is still present after its exit both report alive as
  // false, so either ends the wait.
  ASSERT_TRUE(wait_for([&] { return status("task-2")["alive"] != true; }));

  write_node_launcher("task-2", "second");
  ASSERT_TRUE(create(R"({"taskId":"task-2","cwd":""})"));
  // The generation has to grow and not just differ, which tells the new runtime from the dead one
  // under the same task id.
  EXPECT_GT(status("task-2")["generation"].get<std::uint64_t>(), first);
  EXPECT_EQ(status("task-2")["alive"], true);
  ASSERT_TRUE(wait_for([&] { return line_count(frames("second")) == 1; }));
  EXPECT_EQ(read_json_lines_at(frames("second"), 0)["command"], "create");
}

// Each step mends what stopped the one before, so the expected texts also fix the order of the
// checks: task id, Node program, project folder, session path, bundled files, model settings.
TEST_F(PiTaskCreateTest, FailuresBeforeTheStartRegisterNothing) {
  EXPECT_EQ(create(R"({"taskId":" ","cwd":""})").error(), "Pi 任务 ID 不能为空");
  // The start is logged before the id is checked, so even a refused id leaves this one record,
  // under the id as it was given.
  EXPECT_EQ(log_events(" "), std::vector<std::string>{"core_create_start|pi_task_create"});

  auto const node = temp_.path() / "resources" / "pi-runtime" / "node";
  EXPECT_EQ(create(R"({"taskId":"t3","cwd":""})").error(), "随包 Node Runtime 不存在：" + node.string());

  write_node_launcher("t3", "x");
  // The doubled braces are fmt's escapes for single ones. The launcher now exists, so creation
  // gets as far as the project folder.
  EXPECT_EQ(create(fmt::format(R"({{"taskId":"t3","cwd":"{}"}})", (temp_.path() / "missing").string())).error(),
            "项目目录不可用");
  EXPECT_EQ(create(R"({"taskId":"t3","cwd":"","sessionPath":"relative.jsonl"})").error(), "Pi 会话路径必须是绝对路径");
  fs::remove(temp_.path() / "resources/skill-runtime/python_proxy.py");
  EXPECT_EQ(create(R"({"taskId":"t3","cwd":""})").error(), kBundledRuntimesMissingText);
  // Put back so that the next create passes this check and fails on the model settings alone.
  temp_.write("resources/skill-runtime/python_proxy.py", "");
  fs::remove(temp_.path() / "data/provider-settings.json");
  EXPECT_EQ(create(R"({"taskId":"t3","cwd":""})").error(), "模型配置读取失败：尚未配置私有 API");

  EXPECT_EQ(status("t3")["present"], false);
  EXPECT_FALSE(workspaces_.lookup("t3").value());
  // The runtime would have created this file on its first frame; its absence shows that no attempt
  // got that far.
  EXPECT_FALSE(fs::exists(frames("x")));
}

TEST_F(PiTaskCreateTest, ARuntimeThatClosesItsInputIsCleanedUp) {
  // The runtime keeps running without its input, so the frame write itself is what fails.
  write_node_launcher("t4", "closed", "exec 0<&-\n", "--no-read");
  host_->slow_ = true;  // the runtime closes its input long before the create frame is written
  auto const created = create(R"({"taskId":"t4","cwd":""})");
  host_->slow_ = false;
  ASSERT_FALSE(created);
  // Either text is right: it depends on whether the failed write or the end of the process is
  // noticed first.
  EXPECT_TRUE(created.error().starts_with("Pi Runtime 写入失败") || created.error().starts_with("Pi Runtime 已退出"))
      << created.error();
  // By the time of the write both the process and the workspace were registered, so the clean-up
  // has to take back both.
  EXPECT_EQ(status("t4")["present"], false);
  EXPECT_FALSE(workspaces_.lookup("t4").value());
  auto const events = log_events("t4");
  // The log record carries the same text that the caller received.
  EXPECT_NE(std::find(events.begin(), events.end(), "core_create_failed_cleanup|" + created.error()), events.end());
}

TEST_F(PiTaskCreateTest, AStartFailureNamesTheProgram) {
  auto const node = temp_.write("resources/pi-runtime/node", "not a program");
  // Present but not executable, so the check for a missing Node program passes and the failure
  // comes from starting it.
  fs::permissions(node, fs::perms::owner_read | fs::perms::owner_write);
  auto const created = create(R"({"taskId":"t5","cwd":""})");
  ASSERT_FALSE(created);
  // Only the beginning is compared, because the rest is the reason for the failed start.
  EXPECT_TRUE(created.error().starts_with("Pi Runtime 启动失败（" + node.string() + "）：")) << created.error();
  EXPECT_EQ(status("t5")["present"], false);
}

}  // namespace
}  // namespace orv
