/*
 * Runs one UI action, or a batch of them, against a look taken earlier and reports how the root
 * windows changed. run_act copies the look out of the shared state, snapshots the roots and sends
 * the action down the element road or the coordinate road; afterwards it waits for the windows to
 * settle and attaches the difference to the result. A batch checks all its steps first, then
 * passes them one by one through the same run_act with their deltas deferred, and measures a
 * single delta around the whole run.
 */
#include "act.h"

#include "act_element.h"
#include "delta.h"
#include "roots.h"

#include <fmt/format.h>

#include <limits>

namespace pf {
namespace {

HelperError act_invalid(std::string message) { return HelperError{std::move(message), HelperErrorCode::invalid_request}; }

// Only the JSON value true counts.
bool act_member_is_true(Json const& object, char const* key) {
  if (!object.is_object()) {
    return false;
  }
  auto const it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A process id beyond 32 bits names no process: it is listed as the highest one, which no window has.
std::uint32_t act_listing_pid(std::uint64_t pid) {
  // The clamp keeps a wide id from wrapping onto a real one: 4294967300 would be cut to 4, but is
  // listed as 4294967295.
  return pid <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(pid) : std::numeric_limits<std::uint32_t>::max();
}

// The look named `look_id`, copied out under the state lock so that the act never holds it.
HelperResult<std::optional<Look>> copy_look(HelperContext& context, std::string const& look_id) {
  auto lock = lock_helper_state(context.state);
  if (!lock) {
    return std::unexpected(lock.error());
  }
  HelperState const& state = **lock;
  auto const it = state.looks.find(look_id);
  // An unknown id is an empty optional, not an error, so run_act can answer stale_look for it and
  // pass on only a failed lock as an error.
  if (it == state.looks.end()) {
    return std::optional<Look>{};
  }
  return std::optional<Look>{it->second};
}

bool act_step_has_outcome(Json const& steps, std::string_view outcome) {
  if (!steps.is_array()) {
    return false;
  }
  for (Json const& step : steps) {
    if (step.is_object()) {
      if (auto const it = step.find("outcome"); it != step.end() && it->is_string() && it->get<std::string>() == outcome) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

HelperResult<ActRequest> parse_act_request(Json const& args) {
  ActRequest request;
  auto look_id = text_arg(args, "lookId");
  if (!look_id || look_id->empty()) {
    return std::unexpected(act_invalid("act requires lookId"));
  }
  request.lookId = std::move(*look_id);
  auto action = text_arg(args, "action");
  if (!action || action->empty()) {
    return std::unexpected(act_invalid("act requires action"));
  }
  request.action = std::move(*action);
  // The string is not validated: the code here compares it only with "foreground" and "ax_only",
  // so an unknown policy acts like "default".
  request.policy = text_arg(args, "policy").value_or("default");
  auto const target = args.find("target");
  if (target == args.end()) {
    return std::unexpected(act_invalid("act requires target"));
  }
  // A ref wins when the target also has x and y. For a point, contains() has to come before the
  // const operator[], which is undefined for a missing key.
  if (auto ref = text_arg(*target, "ref")) {
    request.target.ref = std::move(*ref);
  } else if (target->is_object() && target->contains("x") && target->contains("y") && (*target)["x"].is_number() &&
             (*target)["y"].is_number()) {
    request.target.x = (*target)["x"].get<double>();
    request.target.y = (*target)["y"].get<double>();
  } else {
    return std::unexpected(act_invalid("act target must include ref or x/y"));
  }
  request.pid = unsigned_arg(args, "pid");
  if (auto const params = args.find("params"); params != args.end()) {
    request.params = *params;
  }
  request.deferRootDelta = act_member_is_true(args, "deferRootDelta");
  return request;
}

HelperResult<Json> run_act(HelperContext& context, Json const& args) {
  auto request = parse_act_request(args);
  if (!request) {
    return std::unexpected(request.error());
  }
  return run_act(context, *request);
}

HelperResult<Json> run_act(HelperContext& context, ActRequest const& act) {
  ActRequest const* request = &act;
  auto copied = copy_look(context, request->lookId);
  if (!copied) {
    return std::unexpected(copied.error());
  }
  if (!*copied) {
    return helper_failure(HelperErrorCode::stale_look, fmt::format("Look id '{}' is no longer available", request->lookId));
  }
  Look const& look = **copied;

  // Checked even when the delta is deferred, so a batch step fails the same way the single act would.
  std::uint64_t pid = 0;
  // The request's pid wins over the look's, and a zero in the look counts as no pid.
  if (request->pid) {
    pid = *request->pid;
  } else if (look.pid != 0) {
    pid = look.pid;
  } else {
    return std::unexpected(act_invalid("act requires pid or observed root pid for root deltas"));
  }

  // The cursor and the snapshot are the baseline for wait_for_root_delta, so both have to be taken
  // before the action runs.
  std::uint64_t const cursor = context.changes.change_cursor();
  bool const deferred = request->deferRootDelta;
  std::optional<RootSnapshot> before;
  if (!deferred) {
    auto snapshot = snapshot_roots(context, act_listing_pid(pid));
    if (!snapshot) {
      return std::unexpected(snapshot.error());
    }
    before = std::move(*snapshot);
  }

  HelperResult<Json> result;
  if (request->target.ref) {
    result = perform_element_action(context, *request, look, *request->target.ref);
  } else {
    if (!look.hasImage) {
      return helper_failure(HelperErrorCode::coordinate_unavailable_for_root,
                            "Coordinate targeting is unavailable for this outline-only root");
    }
    ResolvedInput resolved{.point = look_point_to_screen(look, request->target.x, request->target.y), .path = std::nullopt};
    // Path points are in image pixels like the target, so they go through the same look. A drag
    // whose params hold no path array goes on with the point alone.
    if (request->action == "drag" && request->params.is_object()) {
      if (auto const path = request->params.find("path"); path != request->params.end() && path->is_array()) {
        resolved.path = resolve_drag_path(*path, look);
      }
    }
    result = act_at_point(context, *request, static_cast<WindowHandle>(look.windowId), resolved);
  }
  // A failed act returns without waiting for the windows. Past this line `before` is known to be
  // set, since only a deferred act leaves it empty.
  if (!result || deferred) {
    return result;
  }

  auto settled = wait_for_root_delta(context, act_listing_pid(pid), *before, cursor);
  if (!settled) {
    return std::unexpected(settled.error());
  }
  Json const delta = root_delta(*before, settled->snapshot, act_listing_pid(pid), settled->changes);
  attach_root_delta(*result, settled->source, delta);
  return result;
}

Json resolve_drag_path(Json const& path, Look const& look) {
  Json points = Json::array();
  if (!path.is_array()) {
    return points;
  }
  for (Json const& point : path) {
    // Dropping a point keeps the order of the rest: three points with one bad give two. If none
    // convert, the path is an empty array, not an absent one.
    if (auto screen = look_point_value(look, point)) {
      points.push_back(std::move(*screen));
    }
  }
  return points;
}

HelperResult<Json> act_at_point(HelperContext& context, ActRequest const& request, WindowHandle window, ResolvedInput const& resolved) {
  // The guard lives to the end of the function, so the raise and the input happen under one hold
  // and no other holder can bring up its own window in between.
  auto guard = context.physical_input.acquire();
  if (!guard) {
    return std::unexpected(guard.error());
  }
  if (!act_member_is_true(request.params, "preserveFocus")) {
    if (auto raised = ensure_foreground(context.desktop, window); !raised) {
      return std::unexpected(raised.error());
    }
  }
  return run_input_action(context, request, resolved);
}

void attach_root_delta(Json& result, std::string const& delta_source, Json const& delta) {
  if (!result.is_object()) {
    result = Json::object();
  }
  if (auto const performed = result.find("performed"); performed == result.end() || !performed->is_object()) {
    result["performed"] = Json::object();
  }
  result["performed"]["deltaSource"] = delta_source;
  // With no changes only deltaSource is written, which tells a measured but empty delta from one
  // that was never taken.
  if (delta.is_array() && !delta.empty()) {
    result["rootDelta"] = delta;
  }
}

BatchRun run_batch_steps(HelperContext& context, std::vector<ActRequest> const& steps) {
  BatchRun run;
  for (ActRequest step : steps) {
    step.deferRootDelta = true;  // the batch's delta is taken once, for all its steps
    auto result = run_act(context, step);
    // An error becomes a "didnt" step instead of the return value, so the results of the steps
    // before it still reach the caller.
    if (!result) {
      run.steps.push_back(Json{{"outcome", "didnt"},
                               {"error", {{"code", error_code_name(result.error().code)}, {"message", result.error().message}}}});
      run.stopped = true;
      return run;
    }
    // A result without an outcome compares as null and does not stop the run; neither does
    // "unknown".
    bool const didnt = result->is_object() && result->value("outcome", Json()) == Json("didnt");
    run.steps.push_back(std::move(*result));
    if (didnt) {
      run.stopped = true;
      return run;
    }
    // Counts completed steps, which makes it the zero-based index of the step that stops: if the
    // third of five fails, it stays at 2.
    ++run.stopped_at;
  }
  return run;
}

bool batch_needs_physical_input(Json const& actions, std::map<std::string, ElementRefEntry> const& element_refs) {
  std::vector<ActRequest> steps;
  if (actions.is_array()) {
    for (Json const& action : actions) {
      if (!action.is_object()) {
        continue;
      }
      if (auto request = parse_act_request(action)) {
        steps.push_back(std::move(*request));
      }
    }
  }
  return batch_needs_physical_input(steps, element_refs);
}

bool batch_needs_physical_input(std::vector<ActRequest> const& steps, std::map<std::string, ElementRefEntry> const& element_refs) {
  for (ActRequest const& step : steps) {
    ActRequest const* request = &step;
    // Other policies are refused by require_foreground_policy before any raw input is sent, so
    // they need no hold.
    if (request->policy != "foreground") {
      continue;
    }
    if (!request->target.ref) {
      return true;
    }
    auto const entry = element_refs.find(*request->target.ref);
    if (entry == element_refs.end()) {
      continue;
    }
    ElementRefEntry const& e = entry->second;
    std::string const& name = request->action;
    // Mirrors the choices of perform_element_action and has to change with them: a press on a
    // Chrome element needs input even when canPress is set, a scroll there only when canScroll is
    // not. A wrong guess costs just the shared hold, as the input roads take the lock themselves.
    bool const needs = name == "setText"                    ? is_browser_like(e.classPair) || !e.canSetValue
                       : name == "scroll"                   ? !e.canScroll
                       : name == "press" || name == "click" ? is_browser_like(e.classPair) || !e.canPress
                                                            : true;
    if (needs) {
      return true;
    }
  }
  return false;
}

bool any_step_didnt(Json const& steps) { return act_step_has_outcome(steps, "didnt"); }

bool any_step_unknown(Json const& steps) { return act_step_has_outcome(steps, "unknown"); }

ActBatchRequest parse_act_batch_request(Json const& args) {
  ActBatchRequest request;
  Json const* actions = args.is_object() && args.contains("actions") ? &args["actions"] : nullptr;
  request.has_actions = actions != nullptr && actions->is_array();
  request.count = request.has_actions ? actions->size() : 0;
  if (request.has_actions && request.count >= 1 && request.count <= kMaxBatchActions) {
    for (Json const& action : *actions) {
      request.steps.push_back(parse_act_request(action));
    }
  }
  return request;
}

HelperResult<Json> run_act_batch(HelperContext& context, Json const& args) { return run_act_batch(context, parse_act_batch_request(args)); }

HelperResult<Json> run_act_batch(HelperContext& context, ActBatchRequest const& request) {
  if (!request.has_actions) {
    return std::unexpected(act_invalid("actBatch requires actions"));
  }
  if (request.count == 0 || request.count > kMaxBatchActions) {
    return std::unexpected(act_invalid("actBatch requires 1...20 actions"));
  }
  // front() relies on the count check above: a request built by hand, not by
  // parse_act_batch_request, has to keep count and steps in agreement.
  auto const& first = request.steps.front();
  if (!first) {
    return std::unexpected(first.error());
  }
  if (!first->pid) {
    return std::unexpected(act_invalid("actBatch actions require pid"));
  }
  std::vector<ActRequest> steps;
  // All steps are checked before the first one runs, so a bad fourth action cannot leave three
  // already carried out.
  for (auto const& parsed : request.steps) {
    if (!parsed) {
      return std::unexpected(parsed.error());
    }
    if (parsed->pid != first->pid) {
      return std::unexpected(act_invalid("actBatch actions must target one pid"));
    }
    if (parsed->lookId != first->lookId) {
      return std::unexpected(act_invalid("actBatch actions must belong to one look"));
    }
    steps.push_back(*parsed);
  }
  std::uint32_t const pid = act_listing_pid(*first->pid);

  auto before = snapshot_roots(context, pid);
  if (!before) {
    return std::unexpected(before.error());
  }
  std::uint64_t const cursor = context.changes.change_cursor();

  std::map<std::string, ElementRefEntry> element_refs;
  {
    // The block releases the state lock before the steps run, since each of them takes it again in
    // copy_look.
    auto lock = lock_helper_state(context.state);
    if (!lock) {
      return std::unexpected(lock.error());
    }
    auto const look = (*lock)->looks.find(first->lookId);
    if (look == (*lock)->looks.end()) {
      return helper_failure(HelperErrorCode::stale_look, "Owning look is no longer available");
    }
    element_refs = look->second.elementRefs;
  }

  BatchRun run;
  if (batch_needs_physical_input(steps, element_refs)) {
    // One hold for the whole batch: no other request's input comes between two of its steps.
    auto guard = context.physical_input.acquire();
    if (!guard) {
      return std::unexpected(guard.error());
    }
    // Steps that send raw input acquire the lock again inside this hold, so this depends on
    // acquire() admitting its current holder.
    run = run_batch_steps(context, steps);
  } else {
    run = run_batch_steps(context, steps);
  }

  // One "didnt" outweighs any "unknown", and that outweighs "worked". actionCount is the number of
  // steps that were run, the stopping one included: five actions stopped at the third give
  // actionCount 3 and stoppedAt 2.
  Json result = {
      {"outcome", any_step_didnt(run.steps) ? "didnt" : any_step_unknown(run.steps) ? "unknown" : "worked"},
      {"performed", {{"transaction", true}, {"actionCount", run.steps.size()}}},
      {"steps", run.steps},
  };
  if (run.stopped) {
    result["stoppedAt"] = run.stopped_at;
  }
  // Runs for a stopped batch too, because the steps before the stop may have changed windows and
  // are not undone.
  auto settled = wait_for_root_delta(context, pid, *before, cursor);
  if (!settled) {
    return std::unexpected(settled.error());
  }
  attach_root_delta(result, settled->source, root_delta(*before, settled->snapshot, pid, settled->changes));
  return result;
}

}  // namespace pf
