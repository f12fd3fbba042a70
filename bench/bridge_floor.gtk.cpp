// The platform floor of bench_bridge_throughput: a bare GTK + WebKitGTK window and page doing the same work
// with nothing of the program. The page awaits a message answered at once by the UI process (the round trip;
// the time between two arrivals in C++), then takes bursts of events of the same JSON payloads (about 60 and
// 200 bytes) from a C++ thread, delivered by `evaluate_javascript` in batches of FLOOR_BATCH events (256
// unless set) and checked in order by one handler; then the PSS of the program and its WebKit processes.
// The time from exec to load-finished is printed too; with FLOOR_LOAD_ONLY=1 the program ends there. WebKit's own acceleration policy is kept unless
// FLOOR_ACCELERATION is 0 (never) or 1 (always). Run under a display:
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- build/release/bench/bench_bridge_floor
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bench/bridge_bench_common.h"

namespace {

using FloorClock = std::chrono::steady_clock;

// The page posts its calls back to back, and floor_report leaves out the first 500 gaps between
// arrivals, so start-up work in the page and its processes does not weigh on the percentiles.
constexpr int kFloorWarmUpCalls = 500;
constexpr int kFloorMeasuredCalls = 5000;
constexpr int kFloorEventRuns = 3;
constexpr int kFloorEventsPerRun = 100000;

// The page drives the whole run and the C++ side only answers. `expected` counts arrivals and
// doubles as the next sequence number: a lost event leaves it short of `count`, so that run never
// reports. Each run resets the counters and sets `__floorDone` before it posts 'events', because
// batches may arrive as soon as that message is handled.
constexpr char kFloorPage[] = R"html(<!doctype html><meta charset="utf-8"><title>floor</title>
<script>
const post = (message) => window.webkit.messageHandlers.floor.postMessage(message);
let expected = 0, ordered = true, count = 0, size = 0;
window.__floor = (batch) => {
  for (let i = 0; i < batch.length; ++i) {
    if (batch[i].seq !== expected) ordered = false;
    ++expected;
  }
  if (expected === count) post({ cmd: 'events-done', size, received: expected, ordered });
};
(async () => {
  const params = new URLSearchParams(location.search);
  const calls = Number(params.get('calls')), runs = Number(params.get('runs')), events = Number(params.get('events'));
  for (let i = 0; i < calls; ++i) await post({ cmd: 'rt' });
  for (const s of [60, 200]) {
    for (let run = 0; run < runs; ++run) {
      await new Promise((resolve) => {
        expected = 0; ordered = true; count = events; size = s;
        window.__floorDone = resolve;
        post({ cmd: 'events', count: events, size: s });
      });
    }
  }
  await post({ cmd: 'end' });
})();
</script>)html";

// Shared by the GTK main thread and the emitting thread. `mutex` guards `pending` and
// `drain_scheduled`; the other members that change during a run belong to the main thread alone.
struct Floor {
  FloorClock::time_point exec;
  WebKitWebView* view = nullptr;
  std::vector<FloorClock::time_point> arrivals;
  FloorClock::time_point events_started;
  std::vector<std::pair<int, double>> rates;
  bool all_ordered = true;
  std::size_t batch_size = 256;
  std::mutex mutex;
  std::deque<std::string> pending;  // payload texts, in order
  bool drain_scheduled = false;
};

Floor floor_state;

// Runs on the main loop, where the web view has to be used. It empties the queue in one swap, so
// the emitter is never held up while scripts are built.
gboolean floor_drain(gpointer) {
  std::deque<std::string> taken;
  {
    std::lock_guard lock(floor_state.mutex);
    taken.swap(floor_state.pending);
    // Cleared under the same lock as the swap: an event pushed afterwards finds false and
    // schedules another drain. Cleared later, events queued in between could be left with nothing
    // to wake the loop.
    floor_state.drain_scheduled = false;
  }
  std::string script;
  std::size_t in_batch = 0;
  auto flush = [&] {
    if (in_batch > 0) {
      script += "]);";
      webkit_web_view_evaluate_javascript(floor_state.view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
      in_batch = 0;
    }
  };
  // 600 queued events at the default batch size become scripts of 256, 256 and 88. Payloads are
  // spliced in unescaped, which works because their text is only the letters a to z.
  for (std::string const& payload : taken) {
    if (in_batch == 0) {
      script = "window.__floor([";
    } else {
      script += ',';
    }
    script += payload;
    if (++in_batch == floor_state.batch_size) {
      flush();
    }
  }
  // Sends the incomplete last batch; after an exact multiple of the batch size there is nothing
  // left and it does nothing.
  flush();
  return G_SOURCE_REMOVE;
}

// Runs on its own thread and reaches the page only through the queue. Only the push that finds no
// drain scheduled adds an idle source, so a burst costs one wake-up per drain and not one per
// event.
void floor_emit(int count, std::size_t size) {
  std::string const text = bench_bridge::payload_text(size);
  for (int i = 0; i < count; ++i) {
    std::string payload = bench_bridge::payload_json(i, text);
    bool wake = false;
    {
      std::lock_guard lock(floor_state.mutex);
      floor_state.pending.push_back(std::move(payload));
      wake = !floor_state.drain_scheduled;
      floor_state.drain_scheduled = true;
    }
    if (wake) {
      g_idle_add(floor_drain, nullptr);
    }
  }
}

double floor_micros(FloorClock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

void floor_report() {
  std::vector<double> trips;
  // Entry i closes the gap that began at i - 1. With 5501 arrivals, i runs from 501 to 5500 and
  // gives exactly 5000 trips.
  for (std::size_t i = kFloorWarmUpCalls + 1; i < floor_state.arrivals.size(); ++i) {
    trips.push_back(floor_micros(floor_state.arrivals[i] - floor_state.arrivals[i - 1]));
  }
  std::sort(trips.begin(), trips.end());
  // Takes the sorted value at the truncated rank: with 5000 trips the median is index 2499 and p99
  // index 4949. It needs at least one trip, which holds because the page posts 'end' only after
  // all its calls.
  auto at = [&](double q) { return trips[static_cast<std::size_t>(q * static_cast<double>(trips.size() - 1))]; };
  double mean = std::accumulate(trips.begin(), trips.end(), 0.0) / static_cast<double>(trips.size());
  std::printf("floor round trip (%zu calls): median %.0f us, mean %.0f us, p90 %.0f us, p99 %.0f us\n", trips.size(),
              at(0.5), mean, at(0.9), at(0.99));
  for (auto const& [size, rate] : floor_state.rates) {
    std::printf("floor events delivered into the page: %d of ~%d bytes in %.0f events/s (batches of %zu)\n",
                kFloorEventsPerRun, size, rate, floor_state.batch_size);
  }
  std::printf("floor events in order: %s\n", floor_state.all_ordered ? "yes" : "NO");
  std::fflush(stdout);
}

// Dispatches on the `cmd` member of the page's message. Property values come back as owned
// references, hence the unref after each read.
void floor_on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  auto property = [&](char const* name) { return jsc_value_object_get_property(value, name); };
  JSCValue* cmd_value = property("cmd");
  char* cmd = jsc_value_to_string(cmd_value);
  std::string const command = cmd != nullptr ? cmd : "";
  g_free(cmd);
  g_object_unref(cmd_value);
  auto number = [&](char const* name) {
    JSCValue* member = property(name);
    double result = jsc_value_to_double(member);
    g_object_unref(member);
    return result;
  };
  if (command == "rt") {
    floor_state.arrivals.push_back(FloorClock::now());
  } else if (command == "events") {
    int count = static_cast<int>(number("count"));
    auto size = static_cast<std::size_t>(number("size"));
    floor_state.events_started = FloorClock::now();
    // Detached so that the main loop stays free to drain while events are produced. Two emitters
    // never overlap, since the page asks for the next run only after the previous one is complete.
    std::thread(floor_emit, count, size).detach();
  } else if (command == "events-done") {
    // The span runs from before the thread starts until the page's report arrives, so it covers
    // building the payloads, queueing, script evaluation and the message back.
    double seconds = std::chrono::duration<double>(FloorClock::now() - floor_state.events_started).count();
    JSCValue* ordered = property("ordered");
    floor_state.all_ordered = floor_state.all_ordered && jsc_value_to_boolean(ordered);
    g_object_unref(ordered);
    floor_state.rates.emplace_back(static_cast<int>(number("size")), number("received") / seconds);
    char const resolve[] = "window.__floorDone()";
    webkit_web_view_evaluate_javascript(floor_state.view, resolve, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  } else if (command == "end") {
    // Measured before the main loop is told to quit, while the page and its WebKit processes are
    // still alive.
    bench_bridge::print_tree_memory("the floor");
    floor_report();
    gtk_main_quit();
  }
  JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
}

void floor_on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) {
    std::printf("floor exec -> load finished: %.1f ms\n",
                std::chrono::duration<double, std::milli>(FloorClock::now() - floor_state.exec).count());
    std::fflush(stdout);
    if (char const* only = std::getenv("FLOOR_LOAD_ONLY"); only != nullptr && std::string(only) == "1") {
      bench_bridge::print_tree_memory("the floor at load");
      gtk_main_quit();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come first: on the first pass it replaces the process image, so any earlier work would
  // be lost and repeated.
  floor_state.exec = bench_bridge::exec_moment(argv);
  std::printf("floor exec -> main: %.1f ms\n",
              std::chrono::duration<double, std::milli>(FloorClock::now() - floor_state.exec).count());
  if (char const* batch = std::getenv("FLOOR_BATCH")) {
    // Zero or text that is not a number becomes 1; a batch size of 0 would never match the count
    // in floor_drain, and each drain would go out as a single script.
    floor_state.batch_size = std::max<std::size_t>(1, std::strtoul(batch, nullptr, 10));
  }
  gtk_init(&argc, &argv);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  // Connected before the handler is registered and the page loaded, so no early message is missed.
  // The signal detail, the registered name and the page's `messageHandlers.floor` must agree.
  g_signal_connect(manager, "script-message-with-reply-received::floor", G_CALLBACK(floor_on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "floor", nullptr);
  floor_state.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(manager));
  if (char const* acceleration = std::getenv("FLOOR_ACCELERATION")) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(floor_state.view),
                                                     std::string(acceleration) == "0"
                                                         ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                                         : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  }
  g_signal_connect(floor_state.view, "load-changed", G_CALLBACK(floor_on_load_changed), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(floor_state.view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // The HTML is passed as a string; this address serves to carry the counts in its query. The
  // extra call is there because n arrivals enclose only n - 1 gaps.
  std::string const base = "http://localhost/?calls=" + std::to_string(kFloorWarmUpCalls + kFloorMeasuredCalls + 1) +
                           "&runs=" + std::to_string(kFloorEventRuns) + "&events=" + std::to_string(kFloorEventsPerRun);
  webkit_web_view_load_html(floor_state.view, kFloorPage, base.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
