#pragma once

// Test harness for the agent runtime: a recording host and the stand-in runtime program.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_runtime/pi_process_start.h"
#include "tests/support/test_paths.h"
#include "agent_runtime/pi_runtime_host.h"
#include "agent_runtime/pi_runtime_log.h"
#include "agent_runtime/pi_runtime_state.h"
#include "agent_runtime/pi_task_close.h"
#include "agent_runtime/pi_task_status.h"
#include "support/files.h"
#include "support/json.h"
#include "support/process.h"
#include "tests/support/temp_dir.h"
#include "workspace/pi_workspace.h"

namespace orv::testing {

using namespace std::chrono_literals;

class RecordingHost final : public PiRuntimeHost {
 public:
  struct Event {
    std::string name;
    Json payload;
  };

  explicit RecordingHost(std::filesystem::path log_dir) : log_dir_(std::move(log_dir)) {}

  void emit(std::string_view event, Json const& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
    changed_.notify_all();
  }
  std::filesystem::path log_dir() const override { return log_dir_; }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The envelopes sent as "pi-task-event", in order.
  std::vector<Json> task_events() const {
    std::vector<Json> envelopes;
    for (auto const& event : events()) {
      if (event.name == "pi-task-event") envelopes.push_back(event.payload);
    }
    return envelopes;
  }
  bool wait_until(std::function<bool(std::vector<Event> const&)> const& done,
                  std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(events_); });
  }
  // Waits for a "pi-task-event" whose payload event has `type`.
  bool wait_for_type(std::string_view type, std::chrono::milliseconds timeout = 10s) const {
    return wait_until(
        [&](auto const& events) {
          for (auto const& event : events) {
            if (event.name == "pi-task-event" && event_type(event.payload) == type) return true;
          }
          return false;
        },
        timeout);
  }

  static std::string event_type(Json const& envelope) {
    auto const pointer = Json::json_pointer("/payload/event/type");
    return envelope.contains(pointer) && envelope[pointer].is_string() ? envelope[pointer].get<std::string>() : "";
  }

 private:
  std::filesystem::path log_dir_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

inline std::filesystem::path stand_in_script() { return orv::testing::fixtures_dir() / "stand-in-runtime.mjs"; }

inline SpawnOptions stand_in(std::string const& task_id, std::vector<std::string> arguments = {}) {
  SpawnOptions options;
  options.executable = "node";
  options.arguments = {stand_in_script().string(), "--task", task_id};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  return options;
}

// The job launcher of this build (tests run from <build>/tests, the programs are in <build>/src).
inline std::filesystem::path job_launcher() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "orvendale-job";
}

// Runtimes start under this build's job launcher unless the settings say otherwise.
inline PiRuntimeSettings with_job_launcher(PiRuntimeSettings settings) {
  if (!settings.job_launcher) settings.job_launcher = job_launcher();
  return settings;
}

// A runtime registry, a workspace registry and a host whose log folder is a fresh temporary folder.
struct RuntimeFixture {
  explicit RuntimeFixture(PiRuntimeSettings settings = {})
      : state(with_job_launcher(std::move(settings))), host(std::make_shared<RecordingHost>(temp.path() / "logs")) {}
  ~RuntimeFixture() { reap_pi_processes(*host, state); }

  std::uint64_t start(std::string const& task_id, std::vector<std::string> arguments = {}) {
    auto lifecycle = pi_lifecycle_lock().lock();
    auto started = start_pi_process(host, state, workspaces,
                                    PiProcessStart{task_id, stand_in(task_id, std::move(arguments)), temp.path()});
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    return started.value_or(0);
  }

  Json status(std::string const& task_id) const { return read_pi_task_status(state, task_id).value(); }

  // Waits until the task has neither an entry nor a workspace (its reader or a close unregistered it).
  bool wait_until_gone(std::string const& task_id, std::chrono::milliseconds timeout = 10s) const {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!status(task_id)["present"].get<bool>() && !workspaces.lookup(task_id).value()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The runtime's own process: the job launcher's child (once the launcher has started it), or the registered
  // child without a job; -1 when it does not appear in time.
  pid_t runtime_pid(std::string const& task_id, std::chrono::milliseconds timeout = 5s) const {
    pid_t launcher = -1;
    {
      auto processes = state.lock();
      auto const& process = (*processes)->at(task_id);
      if (!process.in_job) return process.child.pid();
      launcher = process.child.pid();
    }
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto const below = find_descendant_pids(launcher);
      if (!below.empty()) return below.front();
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(5ms);
    }
  }

  std::shared_ptr<PiTaskCells> cells(std::string const& task_id) const {
    auto processes = state.lock();
    auto const found = (*processes)->find(task_id);
    return found == (*processes)->end() ? nullptr : found->second.cells;
  }

  // The records of pi-runtime.log as (event, taskId, detail).
  std::vector<std::vector<std::string>> log_records() const {
    std::vector<std::vector<std::string>> records;
    auto const text = read_file_text(temp.path() / "logs" / std::string(kPiRuntimeLogFileName));
    if (!text) return records;
    std::size_t start = 0;
    while (start < text->size()) {
      std::size_t const end = text->find('\n', start);
      auto const record = parse_json(std::string_view(*text).substr(start, end - start)).value();
      records.push_back({record["event"].get<std::string>(), record["taskId"].get<std::string>(),
                         record["detail"].get<std::string>()});
      start = end + 1;
    }
    return records;
  }

  TempDir temp;
  PiRuntimeState state;
  PiWorkspaceRegistry workspaces;
  std::shared_ptr<RecordingHost> host;
};

}  // namespace orv::testing
