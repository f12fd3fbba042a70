// paneferry-sim FIXTURE: paneferry's protocol over the simulated desktop of a JSON fixture, for tests.
#include "frame.h"
#include "sim_desktop.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  // Otherwise a write to a pipe the reader has closed would kill the process; now the write fails
  // with an error instead.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 2) {
    std::fprintf(stderr, "usage: paneferry-sim FIXTURE\n");
    return 2;
  }
  auto fixture = pf::SimDesktop::load_fixture_file(argv[1]);
  if (!fixture) {
    std::fprintf(stderr, "paneferry-sim: %s\n", fixture.error().message.c_str());
    return 2;
  }
  try {
    // Static, so _exit ends the process without running their destructors. The desktop comes first
    // because the context is built on it.
    static pf::SimDesktop desktop(*fixture);
    static pf::HelperContext context(desktop);
    if (pf::run_request_loop(context, pf::FrameOptions{}) == pf::FrameEnd::aborted) {
      ::_exit(0);
    }
  } catch (std::exception const& fault) {
    std::fprintf(stderr, "paneferry-sim: %s\n", fault.what());
    ::_exit(1);
  }
  return 0;
}
