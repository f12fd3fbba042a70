// The start of RunOptions for a test that runs the GTK host in-process: the builder, named after the test
// program, and a watchdog that ends the process with exit code 99 and `stall_message` on standard error when
// the test has not finished after `limit`. One run per process, as GTK itself allows.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "host/gtk_host.h"
#include "shell/run.h"

namespace orv::testing {

inline RunOptions gui_run_options(std::string program, std::chrono::seconds limit, std::string stall_message) {
  // GTK may keep argv for the life of the process.
  static std::string name;
  static char* argv[2] = {};
  name = std::move(program);
  argv[0] = name.data();
  RunOptions options;
  options.make_builder = [] { return make_gtk_app_builder(1, argv); };
  options.watchdog = [limit, message = std::move(stall_message)] {
    std::this_thread::sleep_for(limit);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::_Exit(99);
  };
  return options;
}

}  // namespace orv::testing
