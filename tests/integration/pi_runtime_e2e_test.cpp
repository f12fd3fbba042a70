// The agent runtime program that ships in resources/pi-runtime, driven through the task commands of the
// dispatcher against the dev services' model gateway: a streamed answer, a read-tool call, an aborted turn,
// close, and the session file the runtime leaves behind; the shell tool's processes end with the task; a
// silent tool keeps its task; a failing gateway is asked exactly three times.

#include <csignal>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "accounts/session_credentials.h"
#include "agent_runtime/pi_runtime_state.h"
#include "agent_runtime/pi_task_close.h"
#include "agent_runtime/pi_runtime_host.h"
#include "host/headless_app.h"
#include "dispatch/command_dispatcher.h"
#include "shell/command_registration.h"
#include "support/files.h"
#include "support/process.h"
#include "support/json.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tools/dev-services/dev_services.h"
#include "tools/dev-services/model_gateway.h"
#include "workspace/pi_workspace.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

constexpr char kTaskId[] = "task-e2e";
constexpr char kNotes[] = "第一行：本地笔记 e2e-7731";

// The resource folder beside the executables, as the program finds it (the build links it to the sources).
fs::path resource_dir() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "resources";
}

std::string event_type(Json const& payload) {
  auto const pointer = Json::json_pointer("/event/type");
  return payload.contains(pointer) && payload[pointer].is_string() ? payload[pointer].get<std::string>() : "";
}

// The job launcher of this build.
fs::path job_launcher() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "orvendale-job";
}

class PiRuntimeEndToEnd : public ::testing::Test {
 protected:
  // Runtimes start under the job launcher; the watchdog follows `clock_` (the real time unless a test moves it).
  virtual PiRuntimeSettings runtime_settings() { return PiRuntimeSettings{.job_launcher = job_launcher()}; }

  void SetUp() override {
    state_ = std::make_shared<PiRuntimeState>(runtime_settings());
    ASSERT_TRUE(fs::is_directory(resource_dir() / "pi-runtime" / "node_modules" / "@mariozechner" / "pi-coding-agent"))
        << "the runtime's packages are missing: run npm ci in resources/pi-runtime (scripts/setup does)";
    dev_services::DevServicesOptions options;
    options.stream_pause = 15ms;
    auto started = dev_services::DevServices::start(options);
    ASSERT_TRUE(started) << started.error();
    services_ = std::move(*started);

    // The runtimes keep their code cache in the test's folder, not the user's cache folder.
    if (char const* value = std::getenv("XDG_CACHE_HOME")) saved_cache_home_ = value;
    ::setenv("XDG_CACHE_HOME", (temp_.path() / "cache").c_str(), 1);
    project_ = temp_.path() / "project";
    temp_.write("project/notes.txt", std::string(kNotes) + "\n");
    temp_.write("data/provider-settings.json", to_compact_json(Json{{"baseUrl", services_->model_gateway_base_url()}}));

    app_.emplace(HeadlessApp::Paths{temp_.path() / "data", temp_.path() / "logs", resource_dir()});
    auto session = std::make_shared<SessionCredentials>();
    ASSERT_TRUE(set_session_model_api_key(*session, services_->accounts().demo_model_api_key()));
    app_->state().manage(session);
    app_->state().manage(state_);
    app_->state().manage(workspaces_);
    DispatcherOptions dispatch;
    register_all_commands(dispatch.handlers);
    dispatch.executor = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
    dispatcher_.emplace(*app_, std::move(dispatch));
  }

  void TearDown() override {
    if (app_) reap_pi_processes(*pi_runtime_host(*app_), *state_);
    if (saved_cache_home_) ::setenv("XDG_CACHE_HOME", saved_cache_home_->c_str(), 1);
    else ::unsetenv("XDG_CACHE_HOME");
  }

  Result<Json> call(std::string name, Json body) {
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto answer = promise->get_future();
    dispatcher_->handle({std::move(name), std::move(body), "main", "app://localhost"},
                        [promise](Result<Json> result) { promise->set_value(std::move(result)); });
    return answer.get();
  }

  // The payloads of the "pi-task-event" events so far, in order.
  std::vector<Json> task_events() const {
    std::vector<Json> payloads;
    for (auto const& event : app_->events())
      if (event.name == "pi-task-event") payloads.push_back(event.payload["payload"]);
    return payloads;
  }

  // Waits for the first event at or after `from` that `matches`; its index, or nothing on timeout.
  std::optional<std::size_t> wait_for(std::size_t from, std::function<bool(Json const&)> const& matches,
                                      std::chrono::seconds timeout = 30s) const {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto const events = task_events();
      for (std::size_t i = from; i < events.size(); ++i)
        if (matches(events[i])) return i;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      app_->wait_for_events_beyond(app_->events().size(), std::min(deadline, std::chrono::steady_clock::now() + 200ms));
    }
  }
  std::optional<std::size_t> wait_for_type(std::size_t from, std::string const& type) const {
    return wait_for(from, [&](Json const& payload) { return event_type(payload) == type; });
  }
  std::optional<std::size_t> wait_for_settled(std::size_t from, std::string const& request_id) const {
    return wait_for(from, [&](Json const& payload) {
      return event_type(payload) == "agent_settled" && payload["event"].value("requestId", "") == request_id;
    });
  }

  // The events from `from` on, for failure messages.
  std::string events_since(std::size_t from) const {
    auto const events = task_events();
    std::string text;
    for (std::size_t i = from; i < events.size(); ++i) text += to_compact_json(events[i]) + "\n";
    return text + "runtime log:\n" + read_file_text(temp_.path() / "logs" / "pi-runtime.log").value_or("");
  }

  // The assistant's streamed text between two event indexes.
  std::vector<std::string> text_deltas(std::size_t from, std::size_t to) const {
    std::vector<std::string> deltas;
    auto const events = task_events();
    for (std::size_t i = from; i < to && i < events.size(); ++i) {
      if (event_type(events[i]) != "message_update") continue;
      Json const& update = events[i]["event"]["update"];
      if (update.value("type", "") == "text_delta") deltas.push_back(update["delta"].get<std::string>());
    }
    return deltas;
  }

  std::optional<std::string> saved_cache_home_;
  TempDir temp_;
  fs::path project_;
  std::unique_ptr<dev_services::DevServices> services_;
  std::shared_ptr<PiRuntimeState> state_;
  std::shared_ptr<PiWorkspaceRegistry> workspaces_ = std::make_shared<PiWorkspaceRegistry>();
  std::optional<HeadlessApp> app_;
  std::optional<CommandDispatcher> dispatcher_;
};

std::string joined(std::vector<std::string> const& pieces) {
  std::string text;
  for (auto const& piece : pieces) text += piece;
  return text;
}

TEST_F(PiRuntimeEndToEnd, RunsATaskThroughTheCommandsAndLeavesItsSessionFile) {
  auto& gateway = services_->model_gateway();

  // Create: the runtime starts in the project folder and reports that it is ready.
  ASSERT_EQ(call("pi_task_create", Json{{"taskId", kTaskId}, {"cwd", project_.string()}, {"model", "gpt-5.2"}}), Json(nullptr));
  auto const ready = wait_for_type(0, "runtime_ready");
  ASSERT_TRUE(ready) << events_since(0);
  Json const ready_event = task_events()[*ready]["event"];
  EXPECT_EQ(ready_event["cwd"], fs::canonical(project_).string());
  std::string const session_id = ready_event["sessionId"];
  EXPECT_FALSE(session_id.empty());

  // A prompt: the answer streams back piece by piece and the stage ends with agent_settled.
  std::size_t mark = task_events().size();
  ASSERT_EQ(call("pi_task_prompt", Json{{"taskId", kTaskId}, {"text", "你好，请介绍一下你自己"}, {"requestId", "p-1"}}), Json(nullptr));
  auto settled = wait_for_settled(mark, "p-1");
  ASSERT_TRUE(settled) << events_since(mark);
  auto deltas = text_deltas(mark, *settled);
  EXPECT_GE(deltas.size(), 3u);
  EXPECT_NE(joined(deltas).find("我收到了你的消息：「你好，请介绍一下你自己」"), std::string::npos) << joined(deltas);
  Json const first_settled = task_events()[*settled]["event"];
  EXPECT_EQ(first_settled["reason"], "completed");
  EXPECT_EQ(first_settled["stopReason"], "stop");
  EXPECT_EQ(first_settled["sessionId"], session_id);
  for (auto const* type : {"agent_start", "turn_start", "message_start", "message_end", "turn_end", "agent_end"})
    EXPECT_TRUE(wait_for(mark, [&](Json const& p) { return event_type(p) == type; }, 0s)) << type;
  auto const request = gateway.requests().back();
  EXPECT_EQ(request.header("Authorization"), "Bearer " + services_->accounts().demo_model_api_key());
  EXPECT_EQ(request.json().value()["model"], "gpt-5.2");

  // A tool call: the gateway asks for the read tool on notes.txt, the agent reads the file of the project and
  // the next answer quotes what it read.
  mark = task_events().size();
  std::size_t const requests_before = gateway.requests().size();
  ASSERT_EQ(call("pi_task_prompt", Json{{"taskId", kTaskId}, {"text", "请读取文件 notes.txt"}, {"requestId", "p-2"}}), Json(nullptr));
  settled = wait_for_settled(mark, "p-2");
  ASSERT_TRUE(settled) << events_since(mark);
  auto const tool_start = wait_for_type(mark, "tool_execution_start");
  auto const tool_end = wait_for_type(mark, "tool_execution_end");
  ASSERT_TRUE(tool_start && tool_end);
  Json const start_event = task_events()[*tool_start]["event"];
  Json const end_event = task_events()[*tool_end]["event"];
  EXPECT_EQ(start_event["toolName"], "read");
  EXPECT_EQ(start_event["args"]["path"], "notes.txt");
  EXPECT_EQ(end_event["toolCallId"], start_event["toolCallId"]);
  EXPECT_EQ(end_event["isError"], false);
  EXPECT_NE(to_compact_json(end_event["result"]).find(kNotes), std::string::npos) << end_event;
  EXPECT_LT(*tool_end, *settled);
  EXPECT_NE(joined(text_deltas(*tool_end, *settled)).find(kNotes), std::string::npos);
  EXPECT_EQ(task_events()[*settled]["event"]["stopReason"], "stop");
  EXPECT_EQ(gateway.requests().size(), requests_before + 2);

  // Abort of a running turn: a long answer is cut off and the stage ends as aborted.
  dev_services::GatewayScript long_answer;
  long_answer.answer.emplace().text = std::string(3000, 'x');
  gateway.script(long_answer);
  mark = task_events().size();
  ASSERT_EQ(call("pi_task_prompt", Json{{"taskId", kTaskId}, {"text", "写一篇长文"}, {"requestId", "p-3"}}), Json(nullptr));
  ASSERT_TRUE(wait_for(mark, [](Json const& p) {
    return event_type(p) == "message_update" && p["event"]["update"].value("type", "") == "text_delta";
  }));
  auto const abort_sent = std::chrono::steady_clock::now();
  ASSERT_EQ(call("pi_task_abort", Json{{"taskId", kTaskId}}), Json(nullptr));
  settled = wait_for_settled(mark, "p-3");
  ASSERT_TRUE(settled) << events_since(mark);
  EXPECT_LT(std::chrono::steady_clock::now() - abort_sent, 5s);
  auto const abort_answer = wait_for(mark, [](Json const& p) { return p.value("command", "") == "abort"; }, 0s);
  ASSERT_TRUE(abort_answer);
  EXPECT_EQ(task_events()[*abort_answer]["result"], (Json{{"aborted", true}}));
  Json const aborted = task_events()[*settled]["event"];
  EXPECT_EQ(aborted["stopReason"], "aborted");
  EXPECT_LT(joined(text_deltas(mark, *settled)).size(), 3000u);
  std::string const session_file = aborted["sessionFile"];

  // Every event of the task carries its id and a sequence number above the one before.
  std::int64_t last_sequence = 0;
  for (auto const& payload : task_events()) {
    if (!payload.contains("sequence")) continue;
    EXPECT_EQ(payload["taskId"], kTaskId);
    EXPECT_GT(payload["sequence"].get<std::int64_t>(), last_sequence);
    last_sequence = payload["sequence"];
  }

  // Close: the process ends and the task is gone.
  ASSERT_EQ(call("pi_task_close", Json{{"taskId", kTaskId}}), Json(nullptr));
  Json const status = call("pi_task_status", Json{{"taskId", kTaskId}}).value();
  EXPECT_EQ(status["present"], false);
  auto const runtime_log = read_file_text(temp_.path() / "logs" / "pi-runtime.log").value();
  EXPECT_NE(runtime_log.find(R"("detail":"close command","event":"exit")"), std::string::npos);

  // The session file: in the sessions folder of the agent home, one compact sorted-key JSON object per line.
  fs::path const sessions = temp_.path() / "data" / "omp-home" / "sessions";
  EXPECT_EQ(fs::path(session_file).parent_path(), sessions);
  EXPECT_EQ(fs::path(session_file).extension(), ".jsonl");
  auto const text = read_file_text(session_file);
  ASSERT_TRUE(text) << text.error();
  ASSERT_TRUE(text->ends_with('\n'));
  std::vector<Json> entries;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t const end = text->find('\n', start);
    std::string const line = text->substr(start, end - start);
    auto entry = parse_json(line);
    ASSERT_TRUE(entry) << line;
    EXPECT_EQ(to_compact_json(*entry), line) << "compact, keys in ascending order";
    entries.push_back(std::move(*entry));
    start = end + 1;
  }
  ASSERT_GE(entries.size(), 8u);

  std::regex const iso_time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  Json const& header = entries.front();
  EXPECT_EQ(header["type"], "session");
  EXPECT_EQ(header["version"], 3);
  EXPECT_EQ(header["id"], session_id);
  EXPECT_EQ(header["cwd"], fs::canonical(project_).string());

  std::set<std::string> ids;
  std::map<std::string, std::vector<Json>> by_type;
  for (auto const& entry : entries) {
    ASSERT_TRUE(entry["type"].is_string()) << entry;
    ASSERT_TRUE(entry["id"].is_string()) << entry;
    EXPECT_TRUE(std::regex_match(entry["timestamp"].get<std::string>(), iso_time)) << entry;
    if (&entry != &header) {
      ASSERT_TRUE(entry["parentId"].is_null() || entry["parentId"].is_string()) << entry;
      if (entry["parentId"].is_string()) {
        EXPECT_TRUE(ids.contains(entry["parentId"])) << "follows an earlier entry: " << entry;
      }
    }
    EXPECT_TRUE(ids.insert(entry["id"]).second) << "unique id: " << entry;
    by_type[entry["type"]].push_back(entry);
  }

  ASSERT_EQ(by_type["custom"].size(), 1u);
  EXPECT_EQ(by_type["custom"][0]["customType"], "orvendale.task");
  EXPECT_EQ(by_type["custom"][0]["data"], (Json{{"taskId", kTaskId}}));
  ASSERT_FALSE(by_type["model_change"].empty());
  EXPECT_TRUE(by_type["model_change"][0]["model"].get<std::string>().ends_with("/gpt-5.2")) << by_type["model_change"][0];

  std::vector<Json> messages;
  for (auto const& entry : by_type["message"]) {
    Json const& message = entry["message"];
    EXPECT_TRUE(message["timestamp"].is_number()) << entry;
    EXPECT_TRUE(message["content"].is_string() || message["content"].is_array()) << entry;
    messages.push_back(message);
  }
  std::vector<std::string> roles;
  for (auto const& message : messages) roles.push_back(message["role"]);
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "user", "assistant", "toolResult", "assistant", "user", "assistant"}));
  ASSERT_EQ(messages.size(), 8u);

  auto texts_of = [](Json const& message) {
    std::string all;
    if (message["content"].is_string()) return message["content"].get<std::string>();
    for (auto const& part : message["content"])
      if (part.value("type", "") == "text") all += part["text"].get<std::string>();
    return all;
  };
  EXPECT_EQ(texts_of(messages[0]), "你好，请介绍一下你自己");
  EXPECT_EQ(texts_of(messages[1]), joined(deltas));
  EXPECT_EQ(messages[1]["stopReason"], "stop");

  Json tool_call;
  for (auto const& part : messages[3]["content"])
    if (part.value("type", "") == "toolCall") tool_call = part;
  ASSERT_TRUE(tool_call.is_object()) << messages[3];
  EXPECT_EQ(tool_call["name"], "read");
  EXPECT_EQ(tool_call["arguments"], (Json{{"path", "notes.txt"}}));
  EXPECT_EQ(tool_call["id"], start_event["toolCallId"]);
  EXPECT_EQ(messages[3]["stopReason"], "toolUse");

  Json const& tool_result = messages[4];
  EXPECT_EQ(tool_result["toolCallId"], tool_call["id"]);
  EXPECT_EQ(tool_result["toolName"], "read");
  EXPECT_EQ(tool_result["isError"], false);
  ASSERT_TRUE(tool_result["content"].is_array());
  EXPECT_NE(texts_of(tool_result).find(kNotes), std::string::npos);
  EXPECT_NE(texts_of(messages[5]).find(kNotes), std::string::npos);

  EXPECT_EQ(messages[7]["stopReason"], "aborted");
}

// Gone, or a zombie that nobody reaps any more.
bool process_ended(pid_t pid) {
  auto const stat = read_file_text(fmt::format("/proc/{}/stat", pid));
  return !stat || stat->find(") Z") != std::string::npos;
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  auto const deadline = std::chrono::steady_clock::now() + limit;
  while (!process_ended(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The tests below move the watchdog's clock by hand.
class PiRuntimeWithFakeClock : public PiRuntimeEndToEnd {
 protected:
  PiRuntimeSettings runtime_settings() override {
    return PiRuntimeSettings{.clock = clock_, .watchdog_period = 5ms, .job_launcher = job_launcher()};
  }

  // Creates the task and has the gateway answer the next prompt with a call of the shell tool.
  void create_with_shell_call(std::string const& command) {
    ASSERT_EQ(call("pi_task_create", Json{{"taskId", kTaskId}, {"cwd", project_.string()}, {"model", "gpt-5.2"}}),
              Json(nullptr));
    ASSERT_TRUE(wait_for_type(0, "runtime_ready")) << events_since(0);
    dev_services::GatewayScript shell_call;
    shell_call.answer.emplace().tool_call = dev_services::GatewayAnswer::ToolCall{"bash", Json{{"command", command}}};
    services_->model_gateway().script(shell_call);
  }

  // The pid that the shell tool's command wrote into the project folder.
  pid_t wait_for_pid_file() const {
    for (int attempt = 0; attempt < 3000; ++attempt) {
      auto const text = read_file_text(project_ / "sleep.pid").value_or("");
      if (!text.empty() && text.back() == '\n') return std::stoi(text);
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
};

TEST_F(PiRuntimeWithFakeClock, AWatchdogKillEndsTheShellToolsProcesses) {
  create_with_shell_call("sleep 300 & echo $! > sleep.pid; wait");
  std::size_t const mark = task_events().size();
  ASSERT_EQ(call("pi_task_prompt", Json{{"taskId", kTaskId}, {"text", "run it"}, {"requestId", "p-1"}}), Json(nullptr));
  pid_t const sleeper = wait_for_pid_file();
  ASSERT_GT(sleeper, 0) << events_since(mark);
  ASSERT_FALSE(process_ended(sleeper));

  // The prompt stage's 180 s without progress. On a loaded machine the runtime's own output can arrive after
  // the clock moved and count as progress at the new time, so the clock moves on again until the watchdog acts.
  auto const watchdog = [](Json const& p) { return p.contains("event") && p["event"].value("phase", "") == "watchdog"; };
  bool fired = false;
  for (int step = 0; step < 10 && !fired; ++step) {
    clock_->advance(181s);
    fired = wait_for(mark, watchdog, 3s).has_value();
  }
  ASSERT_TRUE(fired) << events_since(mark);
  EXPECT_TRUE(ends_within(sleeper, 5s));
}

TEST_F(PiRuntimeWithFakeClock, CloseEndsTheShellToolsProcesses) {
  create_with_shell_call("sleep 300 & echo $! > sleep.pid; wait");
  ASSERT_EQ(call("pi_task_prompt", Json{{"taskId", kTaskId}, {"text", "run it"}, {"requestId", "p-1"}}), Json(nullptr));
  pid_t const sleeper = wait_for_pid_file();
  ASSERT_GT(sleeper, 0) << events_since(0);

  ASSERT_EQ(call("pi_task_close", Json{{"taskId", kTaskId}}), Json(nullptr));
  EXPECT_TRUE(ends_within(sleeper, 5s));
}

// The core of the test below: this test program run again with only this test, its pid file folder in
// ORV_CHILD_CORE_DIR. It starts a task whose shell tool leaves `sleep 300` running and waits to be killed.
TEST_F(PiRuntimeWithFakeClock, DISABLED_CoreThatIsKilled) {
  char const* folder = std::getenv("ORV_CHILD_CORE_DIR");
  ASSERT_NE(folder, nullptr);
  auto const pid_file = fs::path(folder) / "sleep.pid";
  create_with_shell_call(fmt::format("sleep 300 & echo $! > '{}'; wait", pid_file.string()));
  ASSERT_EQ(call("pi_task_prompt", Json{{"taskId", kTaskId}, {"text", "run it"}, {"requestId", "p-1"}}), Json(nullptr));
  std::this_thread::sleep_for(60s);  // the parent kills this process long before
}

TEST(PiRuntimeCoreDeath, TheShellToolsProcessesEndWhenTheCoreIsKilled) {
  TempDir temp;
  SpawnOptions core;
  core.executable = fs::read_symlink("/proc/self/exe");
  core.arguments = {"--gtest_filter=PiRuntimeWithFakeClock.DISABLED_CoreThatIsKilled", "--gtest_also_run_disabled_tests"};
  auto environment = current_environment();
  environment["ORV_CHILD_CORE_DIR"] = temp.path().string();
  core.environment = environment;
  core.stdin_mode = StdioMode::Null;
  core.stdout_mode = StdioMode::Null;
  core.stderr_mode = StdioMode::Null;
  auto child = Child::spawn(core);
  ASSERT_TRUE(child) << child.error();

  pid_t sleeper = -1;
  for (int attempt = 0; attempt < 6000 && sleeper <= 0; ++attempt) {
    auto const text = read_file_text(temp.path() / "sleep.pid").value_or("");
    if (!text.empty() && text.back() == '\n') sleeper = std::stoi(text);
    else std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(sleeper, 0);
  ASSERT_FALSE(process_ended(sleeper));

  ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
  child->wait();
  EXPECT_TRUE(ends_within(sleeper, 5s));
}

// A tool that prints nothing for longer than the prompt stage's deadline: the runtime's heartbeat (every
// 300 ms here) keeps the task while the watchdog's clock runs 100 times faster than real time: without it
// the 180 s deadline would pass 1.8 s into the 4 s tool.
TEST_F(PiRuntimeWithFakeClock, ASilentToolKeepsItsTaskAndTheTaskSettles) {
  ::setenv("PI_RUNTIME_HEARTBEAT_MS", "300", 1);
  create_with_shell_call("sleep 4");
  ::unsetenv("PI_RUNTIME_HEARTBEAT_MS");
  std::size_t const mark = task_events().size();
  ASSERT_EQ(call("pi_task_prompt", Json{{"taskId", kTaskId}, {"text", "run it"}, {"requestId", "p-1"}}), Json(nullptr));
  ASSERT_TRUE(wait_for_type(mark, "tool_execution_start")) << events_since(mark);

  std::atomic<bool> done{false};
  std::thread fast_clock([&] {
    while (!done.load()) {
      clock_->advance(5s);  // 5 s of watchdog time every 50 ms
      std::this_thread::sleep_for(50ms);
    }
  });
  auto const settled = wait_for_settled(mark, "p-1");
  done.store(true);
  fast_clock.join();
  ASSERT_TRUE(settled) << events_since(mark);
  EXPECT_EQ(task_events()[*settled]["event"]["reason"], "completed");
  EXPECT_FALSE(wait_for(mark, [](Json const& p) { return event_type(p) == "runtime_error"; }, 0s));
  EXPECT_TRUE(wait_for(mark, [](Json const& p) { return p.contains("event") && p["event"].value("heartbeat", false); }, 0s));
  EXPECT_EQ(call("pi_task_status", Json{{"taskId", kTaskId}}).value()["alive"], true);
}

// One retry layer: a gateway that answers 500 is asked once and retried twice by the agent, no more; the
// error shown is the gateway's message in both request styles.
TEST_F(PiRuntimeEndToEnd, AFailingGatewayIsAskedExactlyThreeTimes) {
  auto& gateway = services_->model_gateway();
  struct Style {
    std::string task;
    Json model_config;
  };
  std::vector<Style> const styles = {
      {"responses", nullptr},
      {"messages", Json{{"api", "anthropic-messages"}}},
  };
  for (auto const& style : styles) {
    SCOPED_TRACE(style.task);
    ASSERT_EQ(call("pi_task_create", Json{{"taskId", style.task}, {"cwd", project_.string()}, {"model", "gpt-5.2"},
                                          {"modelConfig", style.model_config}}),
              Json(nullptr));
    ASSERT_TRUE(wait_for(0, [&](Json const& p) { return event_type(p) == "runtime_ready" && p["taskId"] == style.task; }))
        << events_since(0);
    // Exactly three failures: a fourth request would get an answer and the turn would not fail.
    for (int i = 0; i < 3; ++i) {
      dev_services::GatewayScript failure;
      failure.status = 500;
      gateway.script(failure);
    }
    std::size_t const mark = task_events().size();
    std::size_t const before = gateway.requests().size();
    ASSERT_EQ(call("pi_task_prompt", Json{{"taskId", style.task}, {"text", "你好"}, {"requestId", "p-" + style.task}}),
              Json(nullptr));
    auto const settled = wait_for(mark, [&](Json const& p) {
      return event_type(p) == "agent_settled" && p["event"].value("requestId", "") == "p-" + style.task;
    }, 60s);
    ASSERT_TRUE(settled) << events_since(mark);
    EXPECT_EQ(gateway.requests().size(), before + 3);
    Json const event = task_events()[*settled]["event"];
    EXPECT_EQ(event["stopReason"], "error");
    EXPECT_EQ(event["errorMessage"], "500 模拟的网关故障") << event;
    ASSERT_EQ(call("pi_task_close", Json{{"taskId", style.task}}), Json(nullptr));
  }
}

}  // namespace
}  // namespace orv
