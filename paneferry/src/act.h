#pragma once

#include "helper.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pf {

inline constexpr std::size_t kMaxBatchActions = 20;

// Where an act goes: an element reference of the look, or a point in the look's picture.
struct ActTarget {
  std::optional<std::string> ref;  // set: element target
  double x = 0, y = 0;             // point target, in image pixels
};

struct ActRequest {
  std::string lookId;
  std::string action;
  std::string policy = "default";
  ActTarget target;
  std::optional<std::uint64_t> pid;
  Json params = Json::object();
};

HelperResult<ActRequest> parse_act_request(Json const& args);

// The `act` command.
HelperResult<Json> run_act(HelperContext& context, Json const& args);

// Screen points of the image-space points of `path` that have numeric x and y; others are left out.
Json resolve_drag_path(Json const& path, Look const& look);

// The coordinate road: the window raised (unless params.preserveFocus is true), then the raw input at
// `action_args.resolvedPoint`, all under the physical-input lock.
HelperResult<Json> act_at_point(HelperContext& context, Json const& params, WindowHandle window, Json const& action_args);

// Adds `deltaSource` to `performed` and, when `delta` is not empty, `rootDelta` to the result.
void attach_root_delta(Json& result, std::string const& delta_source, Json const& delta);

struct BatchRun {
  Json steps = Json::array();
  bool stopped = false;
  std::size_t stopped_at = 0;  // the stopping step, or the number of actions when none stopped
};

// Each action as an act of its own with its root delta deferred; the first failure or "didnt" ends the run.
BatchRun run_batch_steps(HelperContext& context, Json const& actions);
// Whether some action is expected to take the raw-input road (a prediction of the element road's choice).
bool batch_needs_physical_input(Json const& actions, std::map<std::string, ElementRefEntry> const& element_refs);
bool any_step_didnt(Json const& steps);
bool any_step_unknown(Json const& steps);

// The `actBatch` command: up to 20 actions of one look and one process as one transaction.
HelperResult<Json> run_act_batch(HelperContext& context, Json const& args);

}  // namespace pf
