// The built-in interface in the real program under Xvfb: the page loads from the asset table under the
// program's security policy, the interface starts and asks the core for what it shows first, and a
// screenshot of the window is kept in gui-artifacts/ beside the test.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

#include "context/app_context.h"
#include "host/gtk_host.h"
#include "interface_build.h"
#include "shell/run.h"
#include "tests/gui/gui_run.h"

namespace orv {
namespace {

constexpr int kRenderedColours = 200;

// Plays the core for the commands the interface calls at start, as a signed-out installation.
class StartHandler : public CommandHandler {
 public:
  explicit StartHandler(std::filesystem::path screenshot) : screenshot_(std::move(screenshot)) {}

  void handle(CommandRequest request, CommandReply reply) override {
    {
      std::lock_guard lock(mutex);
      seen.insert(request.name);
      origins.insert(request.origin);
    }
    if (request.name == "provider_get") {
      reply(Json{{"baseUrl", ""},       {"configured", false}, {"billingAuthenticated", false},
                 {"username", nullptr}, {"points", nullptr},   {"expiresAt", nullptr},
                 {"avatarUrl", nullptr}, {"identities", nullptr}});
    } else if (request.name == "take_pending_open_targets") {
      reply(Json::array({"/home/demo/季度报告"}));
    } else if (request.name == "sync_app_appearance") {
      reply(Json(nullptr));
    } else {
      reply(fail("Command " + request.name + " not found"));
    }
    maybe_finish();
  }

  std::mutex mutex;
  std::set<std::string> seen;
  std::set<std::string> origins;
  int distinct_colours = -1;

 private:
  void maybe_finish() {
    std::lock_guard lock(mutex);
    if (finishing_ || !seen.contains("provider_get") || !seen.contains("take_pending_open_targets") ||
        !seen.contains("sync_app_appearance")) {
      return;
    }
    finishing_ = true;
    std::thread([this] {
      // The first frame takes a few seconds with software rendering: photograph the screen until the
      // interface shows (the boot shell alone is a few flat colours; text and icons bring many), then end.
      std::string const shot = "import -window root '" + screenshot_.string() + "'";
      std::string const count = "convert '" + screenshot_.string() + "' -format %k info:";
      int colours = -1;
      for (int attempt = 0; attempt < 30 && colours <= kRenderedColours; ++attempt) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (std::system(shot.c_str()) != 0) continue;
        if (FILE* pipe = popen(count.c_str(), "r")) {
          if (std::fscanf(pipe, "%d", &colours) != 1) colours = -1;
          pclose(pipe);
        }
      }
      {
        std::lock_guard lock(mutex);
        distinct_colours = colours;
      }
      kill(getpid(), SIGTERM);
    }).detach();
  }

  std::filesystem::path screenshot_;
  bool finishing_ = false;
};

TEST(InterfaceBoot, TheBuiltInInterfaceStartsUnderThePolicyAndAsksTheCore) {
  ASSERT_TRUE(build_settings::kInterfaceBuilt)
      << "the interface is not built: run `(cd ui && npm run build)`, then build again";
  char pattern[] = "/tmp/orv-gui-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::filesystem::path home = pattern;
  setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);

  std::filesystem::path artifacts = std::filesystem::current_path() / "gui-artifacts";
  std::filesystem::create_directories(artifacts);
  std::filesystem::path screenshot = artifacts / "interface-boot.png";
  std::filesystem::remove(screenshot);
  auto handler = std::make_shared<StartHandler>(screenshot);

  RunOptions options = testing::gui_run_options("interface_boot_test", std::chrono::seconds(120),
                                                 "the interface never asked the core for its start-up data");
  options.command_handler = handler;

  EXPECT_EQ(run_application(std::move(options)), 0);

  std::lock_guard lock(handler->mutex);
  EXPECT_EQ(handler->origins.size(), 1u);
  ASSERT_TRUE(std::filesystem::exists(screenshot));
  EXPECT_GT(handler->distinct_colours, kRenderedColours) << "the interface never showed: " << screenshot;
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace orv
