#include "host/gtk_host.h"
#include "shell/run.h"

int main(int argc, char** argv) {
  orv::RunOptions options;
  options.make_builder = [argc, argv] { return orv::make_gtk_app_builder(argc, argv); };
  orv::run(std::move(options));
}
