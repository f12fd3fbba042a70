// Measures the JS bridge of a real window: the round trip of a trivial synchronous command (the page awaits
// `take_pending_open_targets` and calls again at once; the time between two arrivals in C++ is one whole
// round trip) and the rate at which events emitted from a C++ thread reach the page's listener in order; then
// the round trip of a call carrying 1 MiB and 8 MiB of bytes (a Uint8Array through the bridge, read into bytes
// off the main thread) against the same payload as one base64 text posted straight to WebKit's message handler
// and answered without being read (the bare page's cost of moving it), timed in the page.
// Events carry JSON objects of about 60 and 200 bytes; after them the PSS of the program and its WebKit
// processes is printed (bench_bridge_floor does the same work in a bare GTK + WebKitGTK program).
// ORV_BENCH_BYTES=0 leaves out the byte transfers.
// Timed in C++: the page's clock ticks in whole milliseconds here. Run under a display:
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- build/release/bench/bench_bridge_throughput
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "bench/bridge_bench_common.h"
#include "context/app_context.h"
#include "host/gtk_host.h"
#include "dispatch/command_dispatcher.h"
#include "shell/command_registration.h"
#include "shell/run.h"

namespace orv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmUpCalls = 500;
constexpr int kMeasuredCalls = 5000;
constexpr int kEventRuns = 3;
constexpr int kEventsPerRun = 100000;

constexpr char kPage[] = R"html(<!doctype html><meta charset="utf-8"><title>bench</title>
<script>
const bridge = window.__ORVENDALE__;
(async () => {
  const calls = Number(new URLSearchParams(location.search).get('calls'));
  const runs = Number(new URLSearchParams(location.search).get('runs'));
  const events = Number(new URLSearchParams(location.search).get('events'));
  const sizes = new URLSearchParams(location.search).get('sizes').split(',').map(Number);
  await bridge.invoke('bench_phase', { phase: 'round-trip' });
  for (let i = 0; i < calls; ++i) await bridge.invoke('take_pending_open_targets');
  for (const size of sizes) {
    for (let run = 0; run < runs; ++run) {
      await new Promise((resolve) => {
        let expected = 0;
        let ordered = true;
        const id = bridge.listen('bench-tick', (event) => {
          if (event.payload.seq !== expected) ordered = false;
          if (++expected === events) {
            bridge.unlisten('bench-tick', id);
            bridge.invoke('bench_phase', { phase: 'events-done', size, received: expected, ordered }).then(resolve);
          }
        });
        bridge.invoke('bench_phase', { phase: 'events', count: events, size });
      });
    }
  }
  await bridge.invoke('bench_phase', { phase: 'memory' });
  if (new URLSearchParams(location.search).get('bytes') === '0') {
    await bridge.invoke('bench_phase', { phase: 'end' });
    return;
  }
  const toBase64 = (bytes) => {
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(binary);
  };
  for (const size of [1 << 20, 8 << 20]) {
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; ++i) bytes[i] = i & 255;
    const text = toBase64(bytes);
    const viaBridge = [];
    const bare = [];
    for (let run = 0; run < 6; ++run) {
      let start = performance.now();
      const answer = await bridge.invoke('bench_bytes', { bytes });
      viaBridge.push(performance.now() - start);
      if (answer !== size) throw new Error('bytes lost: ' + answer);
      start = performance.now();
      await window.webkit.messageHandlers.orvendale.postMessage({ cmd: 'bench_bare', bare: text });
      bare.push(performance.now() - start);
    }
    await bridge.invoke('bench_phase', { phase: 'bytes', size, bridge: viaBridge.slice(1), bare: bare.slice(1) });
  }
  await bridge.invoke('bench_phase', { phase: 'end' });
})();
</script>)html";

class PageAssets : public AssetSource {
 public:
  std::optional<Asset> find(std::string_view path) const override {
    if (path == "index.html") {
      return Asset{"text/html; charset=utf-8", kPage, {}};
    }
    return std::nullopt;
  }
};

double micros(Clock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

class BenchHandler : public CommandHandler {
 public:
  explicit BenchHandler(std::shared_ptr<CommandDispatcher> dispatcher) : dispatcher_(std::move(dispatcher)) {}

  void handle(CommandRequest request, CommandReply reply) override {
    if (request.name == "take_pending_open_targets") {
      arrivals_.push_back(Clock::now());  // where the call is routed: one at a time
      dispatcher_->handle(std::move(request), std::move(reply));
      return;
    }
    Json args = std::get<Json>(request.body);
    if (request.name == "bench_bytes") {
      Json const& bytes = args.at("bytes");
      reply(Json(bytes.is_binary() ? bytes.get_binary().size() : 0));
      return;
    }
    if (request.name == "bench_bare") {
      reply(Json(nullptr));
      return;
    }
    std::string phase = args.value("phase", "");
    if (phase == "events") {
      int count = args.at("count");
      std::size_t size = args.at("size");
      events_started_ = Clock::now();
      std::thread([this, count, size] {
        Json payload = Json::object({{"kind", "delta"}, {"seq", 0}, {"text", bench_bridge::payload_text(size)}});
        for (int i = 0; i < count; ++i) {
          payload["seq"] = i;
          app->emit("bench-tick", payload);
        }
        emit_seconds_.store(std::chrono::duration<double>(Clock::now() - events_started_).count());
      }).detach();
    } else if (phase == "events-done") {
      double seconds = std::chrono::duration<double>(Clock::now() - events_started_).count();
      int received = args.at("received");
      event_rates_.emplace_back(args.at("size").get<std::size_t>(), received / seconds);
      emit_shares_.push_back(emit_seconds_.load() / seconds);
      all_ordered_ = all_ordered_ && args.at("ordered").get<bool>();
    } else if (phase == "memory") {
      bench_bridge::print_tree_memory("the program");
    } else if (phase == "bytes") {
      byte_trips_.push_back(args);
    } else if (phase == "end") {
      report();
      reply(Json(nullptr));
      kill(getpid(), SIGTERM);
      return;
    }
    reply(Json(nullptr));
  }

  // The round trip's command takes the dispatcher's path: answered at once when it is cheap.
  bool answers_at_once(std::string_view command) const override {
    return command == "take_pending_open_targets" && dispatcher_->answers_at_once(command);
  }

  AppHandle* app = nullptr;

 private:
  void report() {
    std::vector<double> trips;
    for (std::size_t i = kWarmUpCalls + 1; i < arrivals_.size(); ++i) {
      trips.push_back(micros(arrivals_[i] - arrivals_[i - 1]));
    }
    std::sort(trips.begin(), trips.end());
    auto at = [&](double q) { return trips[static_cast<std::size_t>(q * static_cast<double>(trips.size() - 1))]; };
    double mean = std::accumulate(trips.begin(), trips.end(), 0.0) / static_cast<double>(trips.size());
    fmt::print("round trip of take_pending_open_targets ({} calls): median {:.0f} us, mean {:.0f} us, p90 {:.0f} us, "
               "p99 {:.0f} us, max {:.0f} us\n",
               trips.size(), at(0.5), mean, at(0.9), at(0.99), trips.back());
    for (std::size_t i = 0; i < event_rates_.size(); ++i) {
      fmt::print("events delivered into the page: {} of ~{} bytes in {:.0f} events/s (emitting took {:.0f}% of it)\n",
                 kEventsPerRun, event_rates_[i].first, event_rates_[i].second, 100 * emit_shares_[i]);
    }
    fmt::print("all events in order: {}\n", all_ordered_ ? "yes" : "NO");
    auto median = [](Json const& values) {
      std::vector<double> times = values.get<std::vector<double>>();
      std::sort(times.begin(), times.end());
      return times[times.size() / 2];
    };
    for (Json const& trip : byte_trips_) {
      fmt::print("round trip of {} MiB of bytes: bridge (Uint8Array, read into bytes) median {:.0f} ms, "
                 "bare page (one base64 text, not read) median {:.0f} ms\n",
                 trip.at("size").get<int>() >> 20, median(trip.at("bridge")), median(trip.at("bare")));
    }
    std::fflush(stdout);
  }

  std::shared_ptr<CommandDispatcher> dispatcher_;
  std::vector<Clock::time_point> arrivals_;
  Clock::time_point events_started_;
  std::vector<std::pair<std::size_t, double>> event_rates_;  // payload size, events per second
  std::vector<double> emit_shares_;  // the emitting thread's time, as a share of the delivery's
  std::atomic<double> emit_seconds_ = 0;
  std::vector<Json> byte_trips_;
  bool all_ordered_ = true;
};

int run_bench(int argc, char** argv) {
  char folder[] = "/tmp/orv-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    return 1;
  }
  setenv("XDG_RUNTIME_DIR", folder, 1);
  setenv("XDG_DATA_HOME", folder, 1);
  setenv("XDG_STATE_HOME", folder, 1);
  setenv("XDG_CACHE_HOME", folder, 1);

  DispatcherOptions dispatcher_options;
  register_all_commands(dispatcher_options.handlers);
  auto dispatcher = std::make_shared<CommandDispatcher>(std::move(dispatcher_options));
  auto handler = std::make_shared<BenchHandler>(dispatcher);

  RunOptions options;
  options.make_builder = [argc, argv] { return make_gtk_app_builder(argc, argv); };
  options.generate_context = [] {
    AppContext context = generate_context();
    context.assets = std::make_shared<PageAssets>();
    char const* bytes = std::getenv("ORV_BENCH_BYTES");
    context.config.windows.front().url =
        fmt::format("index.html?calls={}&runs={}&events={}&sizes=60,200&bytes={}", kWarmUpCalls + kMeasuredCalls + 1,
                    kEventRuns, kEventsPerRun, bytes != nullptr && std::string_view(bytes) == "0" ? "0" : "1");
    return context;
  };
  options.command_handler = handler;
  options.setup_hook = [&](AppHandle& app, AppConfig const& config) {
    handler->app = &app;
    dispatcher->attach(app);
    return default_setup_hook(app, config);
  };
  int code = run_application(std::move(options));
  std::filesystem::remove_all(folder);
  return code;
}

}  // namespace
}  // namespace orv

int main(int argc, char** argv) { return orv::run_bench(argc, argv); }
