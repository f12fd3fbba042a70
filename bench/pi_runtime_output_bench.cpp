// Runtime output lines read, parsed, validated, counted and delivered as interface events per second.
// A `cat` child stands in for the runtime: it replays a file of event lines as fast as the pipe takes them,
// so the figure is the core's, not the runtime's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "agent_runtime/pi_process_start.h"
#include "agent_runtime/pi_runtime_host.h"
#include "agent_runtime/pi_runtime_output.h"
#include "agent_runtime/pi_task_close.h"
#include "support/files.h"

namespace orv {
namespace {

// Each task's file of numbered lines is replayed by its own child, and the resulting events come
// back through CountingHost. The benchmark thread starts all tasks, sleeps until one runtime_exit
// per task has been counted, then checks the total so that a run with lost lines gives no figure.
// Host, runtime state and workspaces are new in each iteration; the input files are written once,
// before timing.
constexpr int kLinesPerTask = 100'000;

// Counts deliveries and wakes the benchmark when every task's output has ended.
class CountingHost final : public PiRuntimeHost {
 public:
  void emit(std::string_view event, Json const& payload) override {
    if (event != kPiTaskEventName) return;
    // Counted before the exit is announced below, so a waiter woken by the last exit already finds
    // that event in the total.
    delivered_.fetch_add(1);
    auto const& type = payload["payload"]["event"]["type"];
    // The type test must come first: get_ref throws when the value is not a string.
    if (type.is_string() && type.get_ref<std::string const&>() == "runtime_exit") {
      std::lock_guard lock(mutex_);
      ++exits_;
      changed_.notify_all();
    }
  }
  std::filesystem::path log_dir() const override { return std::filesystem::temp_directory_path(); }

  void wait_for_exits(int count) {
    std::unique_lock lock(mutex_);
    // The predicate also covers exits that arrived before the wait began, so no wake-up is missed.
    changed_.wait(lock, [&] { return exits_ >= count; });
  }
  long delivered() const { return delivered_.load(); }

 private:
  std::atomic<long> delivered_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  int exits_ = 0;
};

std::filesystem::path output_file(std::string const& task_id) {
  auto const path = std::filesystem::temp_directory_path() / fmt::format("orv-bench-{}.jsonl", task_id);
  std::string text;
  for (int sequence = 1; sequence <= kLinesPerTask; ++sequence) {
    // Doubled braces are fmt's escape for literal ones. Sequence runs from 1 without gaps.
    text += fmt::format(
        R"({{"taskId":"{}","sequence":{},"event":{{"type":"message_update","messageId":"m-1",)"
        R"("delta":"模型输出的一小段文字 with some ASCII text as well","index":{}}}}})"
        "\n",
        task_id, sequence, sequence);
  }
  (void)write_file(path, text, WriteOptions{.sync = false});
  return path;
}

void BM_RuntimeOutputLines(benchmark::State& state) {
  int const tasks = static_cast<int>(state.range(0));
  std::vector<std::filesystem::path> files;
  for (int task = 0; task < tasks; ++task) files.push_back(output_file(fmt::format("task-{}", task)));

  for (auto _ : state) {
    auto host = std::make_shared<CountingHost>();
    PiRuntimeState runtime;
    PiWorkspaceRegistry workspaces;
    {
      // Held across all the starts and released at the end of this block, before the wait for
      // exits.
      auto lifecycle = pi_lifecycle_lock().lock();
      for (int task = 0; task < tasks; ++task) {
        SpawnOptions spawn;
        spawn.executable = "cat";
        spawn.arguments = {files[task].string()};
        auto started = start_pi_process(host, runtime, workspaces,
                                        PiProcessStart{fmt::format("task-{}", task), spawn, "/tmp"});
        if (!started) {
          state.SkipWithError(started.error().c_str());
          return;
        }
      }
    }
    host->wait_for_exits(tasks);
    // The extra one is each task's runtime_exit: 8 tasks must deliver 8 × 100,001 = 800,008
    // events.
    if (host->delivered() != static_cast<long>(tasks) * (kLinesPerTask + 1)) state.SkipWithError("lines lost");
  }
  state.SetItemsProcessed(state.iterations() * tasks * kLinesPerTask);
  for (auto const& file : files) std::filesystem::remove(file);
}
// Wall time is needed because this thread mostly sleeps in wait_for_exits, which its CPU time
// would not show.
BENCHMARK(BM_RuntimeOutputLines)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orv

BENCHMARK_MAIN();
