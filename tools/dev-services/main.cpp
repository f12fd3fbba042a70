// orvendale-dev-services: the local stand-ins of the remote services, for `make run` and for trying the
// program where the real services are out of reach. Loopback only; everything is kept in memory.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "build_settings.h"
#include "tools/dev-services/dev_services.h"
#include "tools/dev-services/github_service.h"
#include "tools/dev-services/object_store.h"

namespace {

void print_usage() {
  std::puts(
      "usage: orvendale-dev-services [--port N] [--stream-pause-ms N] [--quiet]\n"
      "  --port N             first port: account service N, community service N+1, model gateway N+2,\n"
      "                       GitHub user endpoint N+3, Ark API N+4, object store N+5 (HTTPS)\n"
      "                       (default from the build, ORV_DEV_SERVICES_PORT)\n"
      "  --stream-pause-ms N  pause between the events of a streamed answer (default 40)\n"
      "  --quiet              do not log requests");
}

bool parse_number(char const* text, int& out) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 65535) return false;
  out = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  orv::dev_services::DevServicesOptions options;
  options.first_port = orv::build_settings::kDevServicesPort;
  if (orv::build_settings::kDevCaFile[0] != '\0') options.ca_file = orv::build_settings::kDevCaFile;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    int number = 0;
    if (arg == "--port" && i + 1 < argc && parse_number(argv[i + 1], number) && number > 0 && number <= 65530) {
      options.first_port = number;
      ++i;
    } else if (arg == "--stream-pause-ms" && i + 1 < argc && parse_number(argv[i + 1], number)) {
      options.stream_pause = std::chrono::milliseconds(number);
      ++i;
    } else if (arg == "--quiet") {
      quiet = true;
    } else {
      print_usage();
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  if (!quiet) {
    // Paths only: queries may carry tickets and states.
    options.log = [](std::string const& method, std::string const& path, int status) {
      fmt::print("{} {} -> {}\n", method, path, status);
      std::fflush(stdout);
    };
  }

  // Signals are taken by sigwait below; every server thread inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto services = orv::dev_services::DevServices::start(options);
  if (!services) {
    fmt::print(stderr, "orvendale-dev-services: {}\n", services.error());
    return 1;
  }
  fmt::print("Orvendale dev services are running (Ctrl-C stops them):\n"
             "  account service    {}\n"
             "  community service  {}\n"
             "  model gateway      {}\n"
             "  GitHub user API    {}\n"
             "  Ark API            {}\n"
             "  object store       https://{} (via {})\n"
             "  demo account       {} / {}\n"
             "  demo GitHub token  {}\n",
             (*services)->account_base_url(), (*services)->community_base_url(), (*services)->model_gateway_base_url(),
             (*services)->github_user_endpoint(), (*services)->ark_base_url(), orv::dev_services::kDevObjectStoreBucket,
             (*services)->object_store_connect_to(), orv::dev_services::kDemoUsername, orv::dev_services::kDemoPassword,
             orv::dev_services::kDemoGithubToken);
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  fmt::print("orvendale-dev-services: stopping ({})\n", strsignal(received));
  (*services)->stop();
  return 0;
}
