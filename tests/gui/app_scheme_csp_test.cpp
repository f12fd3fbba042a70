// The interface's pages under the policy the app scheme gives them, in a real web view, both as a new window's
// page (the policy in its head) and reloaded (answered by the scheme, the policy in the header): the page's own
// boot style (with its nonce) applies, while inline scripts without a nonce, inline styles without one and eval
// do not run. The page's module script reports what it saw through the bridge.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>
#include <unistd.h>

#include "context/app_context.h"
#include "context/app_scheme.h"
#include "host/gtk_host.h"
#include "shell/run.h"
#include "tests/support/asset_tables.h"
#include "tests/gui/gui_run.h"

namespace orv {
namespace {

constexpr char kPage[] = R"html(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>Orvendale</title>
<style nonce="__ORV_STYLE_NONCE__">#boot { width: 34px; }</style>
<style>#plain { width: 77px; }</style>
<script>window.staticInlineRan = true;</script>
<script type="module" crossorigin src="/assets/check-Ab3_-x9Z.js"></script>
</head>
<body><div id="boot"></div><div id="plain"></div></body>
</html>
)html";

constexpr char kCheckScript[] = R"js(
const report = {
  bootStyle: getComputedStyle(document.getElementById('boot')).width,
  plainStyle: getComputedStyle(document.getElementById('plain')).width,
  staticInline: window.staticInlineRan === true,
};
const inserted = document.createElement('script');
inserted.textContent = 'window.insertedInlineRan = true;';
document.head.append(inserted);
report.insertedInline = window.insertedInlineRan === true;
try { report.evalRan = eval('1 + 1') === 2; } catch (error) { report.evalRan = false; }
if ((await window.__ORVENDALE__.invoke('report', report)) === 'again') location.reload();
)js";

class ReportHandler : public CommandHandler {
 public:
  void handle(CommandRequest request, CommandReply reply) override {
    if (request.name == "report") {
      bool again = false;
      {
        std::lock_guard lock(mutex);
        reports.push_back(std::get<Json>(request.body));
        again = reports.size() == 1;
      }
      reply(again ? Json("again") : Json(nullptr));
      if (!again) {
        kill(getpid(), SIGTERM);
      }
      return;
    }
    reply(fail("Command " + request.name + " not found"));
  }

  std::mutex mutex;
  std::vector<Json> reports;  // the first load's, then the reloaded page's
};

TEST(AppSchemeCsp, InlineScriptsWithoutTheNonceDoNotRunAndTheBootStyleApplies) {
  char pattern[] = "/tmp/orv-gui-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::filesystem::path home = pattern;
  setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);

  testing::OwnedAssetTable const table =
      testing::OwnedAssetTable::from_files({{"/index.html", kPage}, {"/assets/check-Ab3_-x9Z.js", kCheckScript}});
  auto handler = std::make_shared<ReportHandler>();

  RunOptions options = testing::gui_run_options("app_scheme_csp_test", std::chrono::seconds(120),
                                                 "the page never reported back");
  options.generate_context = [&] {
    AppContext context = generate_context();
    context.assets = interface_asset_source(table.assets());
    return context;
  };
  options.command_handler = handler;

  EXPECT_EQ(run_application(std::move(options)), 0);

  std::lock_guard lock(handler->mutex);
  ASSERT_EQ(handler->reports.size(), 2U);
  for (Json const& report : handler->reports) {
    EXPECT_EQ(report["bootStyle"], "34px");
    EXPECT_NE(report["plainStyle"], "77px") << "a nonce in style-src turns 'unsafe-inline' off";
    EXPECT_EQ(report["staticInline"], false);
    EXPECT_EQ(report["insertedInline"], false);
    EXPECT_EQ(report["evalRan"], false);
  }
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace orv
