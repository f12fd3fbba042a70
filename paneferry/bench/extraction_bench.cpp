// The element extraction of the test application's window against a bare libatspi pre-order walk reading the
// same properties, both in one run. Run by hand under an X server with an accessibility bus:
//   dbus-run-session -- paneferry/tests/gui/with-xvfb.sh build/dev/paneferry/bench/bench_paneferry_extraction
#include "roots.h"
#include "test_paths.h"
#include "uia.h"
#include "x11_desktop.h"

#include <atspi/atspi.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

// Starts the test application, polls until its window yields element records, then times the
// extraction and the bare walk in turn over seven rounds and prints the medians. Both run inside
// callbacks given to the desktop's element session, the extraction from the session's root and the
// walk from a window found by process id. The application is stopped and reaped before the results
// are judged.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads what the extraction reads of each element, walking the whole tree in pre-order.
std::size_t bare_walk(AtspiAccessible* root) {
  std::size_t count = 0;
  // Each stack entry owns one reference, released after its node is read. The extra reference
  // taken on the root lets the loop treat it like the others while the caller keeps its own.
  std::vector<AtspiAccessible*> stack{g_object_ref(root)};
  while (!stack.empty()) {
    AtspiAccessible* node = stack.back();
    stack.pop_back();
    ++count;
    // Values are released unread, since the bench wants the cost of the calls alone. A failed read
    // gives null, which g_free accepts.
    g_free(atspi_accessible_get_name(node, nullptr));
    g_free(atspi_accessible_get_accessible_id(node, nullptr));
    (void)atspi_accessible_get_role(node, nullptr);
    (void)atspi_accessible_get_process_id(node, nullptr);
    if (GHashTable* attributes = atspi_accessible_get_attributes(node, nullptr)) g_hash_table_unref(attributes);
    if (AtspiStateSet* states = atspi_accessible_get_state_set(node)) g_object_unref(states);
    if (AtspiRect* rect = atspi_component_get_extents(ATSPI_COMPONENT(node), ATSPI_COORD_TYPE_SCREEN, nullptr)) g_free(rect);
    if (GArray* interfaces = atspi_accessible_get_interfaces(node)) {
      // The array holds pointers to strings, and freeing the array releases the pointers alone, so
      // each string is freed first.
      for (guint i = 0; i < interfaces->len; ++i) g_free(g_array_index(interfaces, gchar*, i));
      g_array_free(interfaces, TRUE);
    }
    if (AtspiAccessible* parent = atspi_accessible_get_parent(node, nullptr)) g_object_unref(parent);
    gint const children = atspi_accessible_get_child_count(node, nullptr);
    // Pushed last to first so that the first child is popped next: children 0, 1, 2 go on as 2, 1,
    // 0, which keeps the walk in pre-order.
    for (gint i = children - 1; i >= 0; --i) {
      if (AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr)) stack.push_back(child);
    }
    g_object_unref(node);
  }
  return count;
}

// Gives the first child of the application with this process id, or null when there is none. The
// caller owns the returned reference.
AtspiAccessible* window_of(pid_t pid) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  AtspiAccessible* found = nullptr;
  for (gint a = 0; found == nullptr && a < atspi_accessible_get_child_count(desktop, nullptr); ++a) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, a, nullptr);
    if (app != nullptr && atspi_accessible_get_process_id(app, nullptr) == static_cast<guint>(pid)) {
      found = atspi_accessible_get_child_at_index(app, 0, nullptr);
    }
    if (app != nullptr) g_object_unref(app);
  }
  g_object_unref(desktop);
  return found;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

}  // namespace

int main() {
  pf::prepare_x11_threads();
  pf::X11Desktop desktop;
  pf::HelperContext context(desktop);
  char const* argv[] = {PANEFERRY_TESTAPP, "--title", "Paneferry Bench", nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return 1;
  }
  pf::WindowHandle window = 0;
  auto const deadline = Clock::now() + 60s;
  std::size_t records = 0;
  // The application needs time to open its window and publish its tree, so an empty listing or an
  // empty extraction just means another try until the deadline.
  while (Clock::now() < deadline && records == 0) {
    std::this_thread::sleep_for(200ms);
    auto listing = pf::list_roots(context, pf::Json{{"pid", pid}});
    if (!listing || (*listing)["roots"].empty()) continue;
    window = (*listing)["roots"][0]["windowId"].get<pf::WindowHandle>();
    (void)desktop.with_elements(window, [&](pf::ElementSession& s) {
      pf::ReferenceTables tables = pf::new_reference_tables();
      // A failed extraction counts as zero records, the same as an empty tree, and keeps the
      // polling going.
      records = pf::extract_uia_tree(s, s.root(), tables).value_or(std::vector<pf::Json>{}).size();
    });
  }
  std::vector<double> extraction, bare;
  std::size_t walked = 0;
  for (int round = 0; round < 7 && records > 0; ++round) {
    auto start = Clock::now();
    (void)desktop.with_elements(window, [&](pf::ElementSession& s) {
      // Fresh tables in each round, so no round starts with references left by an earlier one.
      pf::ReferenceTables tables = pf::new_reference_tables();
      (void)pf::extract_uia_tree(s, s.root(), tables);
    });
    extraction.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // The bare walk runs on the backend's thread too: libatspi is used from one thread only.
    start = Clock::now();
    (void)desktop.with_elements(window, [&](pf::ElementSession&) {
      // The search for the window lies inside the timed span, so the bare figure includes it.
      if (AtspiAccessible* root = window_of(pid)) {
        walked = bare_walk(root);
        g_object_unref(root);
      }
    });
    bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // Comes before the check for records so that the failing path leaves no child running either.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  // Without records no round has run and both vectors are empty, so this return must come before
  // the medians, which index into them.
  if (records == 0) {
    fmt::print(stderr, "no accessible tree\n");
    return 1;
  }
  fmt::print("records {}, bare walk elements {}\nextraction median {:.1f} ms, bare walk median {:.1f} ms, ratio {:.2f}\n",
             records, walked, median(extraction), median(bare), median(extraction) / median(bare));
  return 0;
}
