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
  Json params = Json::object();  // the action's own parameters, read by the action
  bool deferRootDelta = false;   // only the JSON value true counts
};

// Where raw input goes, in screen pixels, as the act engine resolved it from the target: `resolvedPoint` and
// `resolvedPath` of the input action's arguments.
struct ResolvedInput {
  std::optional<Json> point;
  std::optional<Json> path;
};

// An act's request decoded from its `args`, at the protocol boundary.
HelperResult<ActRequest> parse_act_request(Json const& args);

// The `act` command.
HelperResult<Json> run_act(HelperContext& context, ActRequest const& request);
HelperResult<Json> run_act(HelperContext& context, Json const& args);  // from a request's `args` as they came

// Screen points of the image-space points of `path` that have numeric x and y; others are left out.
Json resolve_drag_path(Json const& path, Look const& look);

// The coordinate road: the window raised (unless params.preserveFocus is true), then the raw input at
// the resolved point, all under the physical-input lock.
HelperResult<Json> act_at_point(HelperContext& context, ActRequest const& request, WindowHandle window, ResolvedInput const& resolved);

// Adds `deltaSource` to `performed` and, when `delta` is not empty, `rootDelta` to the result.
void attach_root_delta(Json& result, std::string const& delta_source, Json const& delta);

struct BatchRun {
  Json steps = Json::array();
  bool stopped = false;
  std::size_t stopped_at = 0;  // the stopping step, or the number of actions when none stopped
};

// An actBatch request decoded from its `args`, at the protocol boundary; its steps are decoded only when
// their number is within the batch's bounds.
struct ActBatchRequest {
  bool has_actions = false;  // `actions` is an array
  std::size_t count = 0;     // its length
  std::vector<HelperResult<ActRequest>> steps;
};
ActBatchRequest parse_act_batch_request(Json const& args);

// Each action as an act of its own with its root delta deferred; the first failure or "didnt" ends the run.
BatchRun run_batch_steps(HelperContext& context, std::vector<ActRequest> const& steps);
// Whether some action is expected to take the raw-input road (a prediction of the element road's choice).
bool batch_needs_physical_input(std::vector<ActRequest> const& steps, std::map<std::string, ElementRefEntry> const& element_refs);
// The same, of the actions as they came (those that do not decode are left out).
bool batch_needs_physical_input(Json const& actions, std::map<std::string, ElementRefEntry> const& element_refs);
bool any_step_didnt(Json const& steps);
bool any_step_unknown(Json const& steps);

// The `actBatch` command: up to 20 actions of one look and one process as one transaction.
HelperResult<Json> run_act_batch(HelperContext& context, ActBatchRequest const& request);
HelperResult<Json> run_act_batch(HelperContext& context, Json const& args);  // from a request's `args` as they came

}  // namespace pf
