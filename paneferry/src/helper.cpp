/*
 * Answers one parsed request: the protocol version is checked first, then the command name is
 * looked up in a table, and the matching handler's result or error is wrapped in a response that
 * carries the request's id. Handlers other than diagnostics need an X11 display and get their JSON
 * arguments decoded just before the call. The context passed through is the only state shared
 * between requests; the tables here are constant.
 */
#include "helper.h"

#include "act.h"
#include "browser_location.h"
#include "element_wait.h"
#include "look.h"
#include "roots.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>

namespace pf {
namespace {

enum class Command { act, actBatch, look, listRoots, focusWindow, waitFor, readText, diagnostics, openBrowserLocation };

struct CommandName {
  std::string_view name;
  Command command;
};

// Several wire names may share one command: "screenshot" runs the same handler as "look". Keep the
// array size equal to the number of rows, because a spare element would be value-initialised to an
// empty name with Command::act, and an empty command name would then match it.
constexpr std::array<CommandName, 13> kCommandNames = {{
    {"act", Command::act},
    {"actBatch", Command::actBatch},
    {"look", Command::look},
    {"screenshot", Command::look},
    {"listRoots", Command::listRoots},
    {"listWindows", Command::listRoots},
    {"focusWindow", Command::focusWindow},
    {"uiaWaitFor", Command::waitFor},
    {"axWaitFor", Command::waitFor},
    {"uiaReadText", Command::readText},
    {"axReadText", Command::readText},
    {"diagnostics", Command::diagnostics},
    {"openBrowserLocation", Command::openBrowserLocation},
}};

constexpr std::array<std::string_view, 7> kInvariants = {
    "state-scoped-observations", "bounded-observation-history", "multi-root-forest", "progressive-disclosure",
    "atomic-physical-input",     "concurrent-requests",         "transactional-batching",
};

#if defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "x86_64";
#endif

HelperResult<Json> run_command(HelperContext& context, Command command, Json const& args) {
  // Diagnostics is answered ahead of the display check, so a client can still learn from a machine
  // without a display that screenRecording is false.
  if (command == Command::diagnostics) {
    return diagnostics_result(context);
  }
  if (!context.desktop.available()) {
    return helper_failure(HelperErrorCode::unsupported_platform, "No X11 display available");
  }
  // Each request's `args` are decoded into the command's typed arguments here, at the protocol boundary.
  switch (command) {
    case Command::listRoots:
      return list_roots(context, decode_list_roots_args(args));
    case Command::focusWindow:
      return focus_window(context, decode_focus_window_args(args));
    case Command::act: {
      // A single act is unwrapped here and its parse error returned at once, whereas actBatch
      // hands its parse result on to run_act_batch as it is.
      auto const request = parse_act_request(args);
      if (!request) {
        return std::unexpected(request.error());
      }
      return run_act(context, *request);
    }
    case Command::actBatch:
      return run_act_batch(context, parse_act_batch_request(args));
    case Command::openBrowserLocation:
      return open_browser_location(context, decode_open_browser_location_args(args));
    case Command::look:
      return run_look(context, decode_look_args(args));
    case Command::waitFor:
      return run_wait_for(context, decode_wait_for_args(args));
    case Command::readText:
      return run_read_text(context, decode_read_text_args(args));
    // Diagnostics has already returned above, so this is reached only by an enumerator that was
    // added without a case of its own.
    default:
      return helper_failure(HelperErrorCode::internal_error, "not implemented yet");
  }
}

}  // namespace

Json diagnostics_result(HelperContext& context) {
  return Json{
      {"protocolVersion", kProtocolVersion},
      {"architectureVersion", 1},
      {"invariants", kInvariants},
      {"pid", static_cast<std::uint32_t>(::getpid())},
      {"os", "linux"},
      {"arch", kArch},
      {"accessibility", context.desktop.accessibility_available()},
      {"screenRecording", context.desktop.available()},
  };
}

HelperResponse dispatch_helper_request(HelperContext& context, Request const& request) {
  // Only an exact match passes; a client that is older or newer is refused before its command name
  // is even looked at.
  if (request.protocolVersion != kProtocolVersion) {
    return helper_error(request.id, HelperError{fmt::format("Unsupported Windows helper protocol {}; expected {}. Restart Pi to use the "
                                                            "installed helper.",
                                                            request.protocolVersion, kProtocolVersion),
                                                HelperErrorCode::invalid_request});
  }
  for (auto const& entry : kCommandNames) {
    if (entry.name == request.cmd) {
      auto result = run_command(context, entry.command, request.args);
      if (!result) {
        return helper_error(request.id, std::move(result.error()));
      }
      return helper_ok(request.id, std::move(*result));
    }
  }
  return helper_error(request.id, HelperError{fmt::format("Unknown command '{}'", request.cmd), HelperErrorCode::unsupported_command});
}

}  // namespace pf
