// Our own program's window read through WebKit's accessibility tree: the interface's sidebar buttons are
// elements of the window as paneferry sees it, found by a wait and listed by a look.
#include <gtest/gtest.h>  // before Xlib, whose None and Bool macros it would trip over

#include "child_process.h"

#include "helper.h"
#include "test_paths.h"
#include "x11_desktop.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pf {
namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::wait_until;

[[maybe_unused]] bool const x11_threads_ready = (prepare_x11_threads(), true);

Json call(HelperContext& context, char const* cmd, Json args) {
  HelperResponse const response = dispatch_helper_request(context, Request{4, "t", cmd, std::move(args)});
  if (!response.ok) {
    return Json{{"error", response.error->message}, {"code", std::string(error_code_name(response.error->code))}};
  }
  return response.result;
}

void collect_buttons(Json const& node, std::set<std::string>& titles) {
  if (node.value("role", "") == "button") {
    titles.insert(node.value("title", ""));
  }
  for (Json const& child : node.value("children", Json::array())) {
    collect_buttons(child, titles);
  }
}

TEST(PaneferryOrvendale, TheSidebarButtonsAreElementsOfTheProgramsWindow) {
  // The program keeps its folders in a home of its own.
  char pattern[] = "/tmp/pf-orvendale-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::filesystem::path const home = pattern;
  for (auto const& [name, folder] : {std::pair{"HOME", "home"}, std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_CACHE_HOME", "cache"},
                                     std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_STATE_HOME", "state"}}) {
    std::filesystem::create_directories(home / folder);
    ::setenv(name, (home / folder).c_str(), 1);
  }

  X11Desktop desktop;
  ASSERT_TRUE(desktop.available());
  HelperContext context(desktop);
  // On a machine loaded many times over, a start of the program has once shown its window without the page's
  // tree ever reaching the accessibility bus; the second start is the test's last chance.
  for (int attempt = 1;; ++attempt) {
    Child program({ORVENDALE_PROGRAM});
    Json root;
    ASSERT_TRUE(wait_until([&] {
      Json const listing = call(context, "listRoots", Json::object());
      for (Json const& r : listing.value("roots", Json::array())) {
        if (r["pid"] == program.pid() && r["kind"] == "window") {
          root = r;
          return true;
        }
      }
      return false;
    }, 120s, 100ms)) << "the program showed no window";

    // The page's tree arrives once WebKit has loaded and laid out the interface.
    Json found;
    bool const shown = wait_until([&] {
      found = call(context, "uiaWaitFor", {{"windowId", root["windowId"]}, {"role", "button"}, {"text", "对话"}, {"timeoutMs", 5000}});
      return found.value("found", false);
    }, 90s, 100ms);
    if (!shown && attempt == 1) {
      continue;
    }
    ASSERT_TRUE(shown) << found << " (the program embeds the interface of ui/dist: `(cd ui && npm run build)` before building it)";

    Json const look = call(context, "look", {{"rootRef", root["rootRef"]}});
    ASSERT_TRUE(look.contains("outline")) << look;
    std::set<std::string> buttons;
    collect_buttons(look["outline"], buttons);
    for (char const* label : {"对话", "任务", "历史任务", "目标", "工作区", "账户"}) {
      EXPECT_TRUE(buttons.contains(label)) << label << " among " << Json(buttons);
    }
    EXPECT_TRUE(look.contains("image"));
    break;
  }
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace pf
