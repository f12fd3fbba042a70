// paneferry: one JSON request per line on standard input, one JSON response per line on standard output.
#include "frame.h"
#include "x11_desktop.h"
#include "x11_window_events.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>

int main() {
  std::signal(SIGPIPE, SIG_IGN);  // a client that went away makes writes fail, not the process end
  try {
    pf::prepare_x11_threads();
    static pf::X11Desktop desktop;
    static pf::HelperContext context(desktop);
    // Before the workers, so that a request's cursor never misses changes made after it was taken; it stops
    // before the desktop and the store it feeds end.
    pf::WindowEventThread const window_events(desktop, context.changes);
    if (pf::run_request_loop(context, pf::FrameOptions{}) == pf::FrameEnd::aborted) {
      ::_exit(0);  // requests still running are abandoned
    }
  } catch (std::exception const& fault) {
    std::fprintf(stderr, "paneferry: %s\n", fault.what());
    ::_exit(1);
  }
  return 0;
}
