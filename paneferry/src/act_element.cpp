/*
 * Acts on one element of a look, through its accessibility operations where they apply and
 * otherwise by real input at its centre. perform_element_action picks the road; each accessibility
 * call opens its own session on the element's window through on_element_window. The input road
 * keeps a fixed order: policy check, physical-input lock, raising the window, occlusion tests,
 * input. run_input_action is its last stop and also serves the coordinate road, so the policy is
 * checked there for both.
 */
#include "act_element.h"

#include "input.h"
#include "physical_input.h"
#include "text.h"
#include "uia.h"


namespace pf {
namespace {

constexpr std::string_view kBackgroundPolicyBlocks = "Background policy blocks global Windows coordinate/raw input grounding";

// One element operation on a session of its own, opened on the element's window.
template <typename T, typename Operation>
ElementResult<T> on_element_window(Desktop& desktop, std::int64_t window, Operation&& operation) {
  // The callback fills a local by reference, so with_elements has to call it before returning. A
  // session that fails and a callback that is never called become errors; the operation's own
  // error comes back inside the outcome.
  std::optional<ElementResult<T>> outcome;
  auto const ran = desktop.with_elements(static_cast<WindowHandle>(window),
                                         [&](ElementSession& session) { outcome.emplace(operation(session)); });
  if (!ran) {
    return std::unexpected(ran.error());
  }
  if (!outcome) {
    return std::unexpected(std::string{"the element operation did not run"});
  }
  return std::move(*outcome);
}

// The outcome is the caller's and can also be "didnt" or "unknown"; the rest only records that the
// act went through accessibility.
Json accessibility_success(std::string outcome) {
  return Json{{"outcome", std::move(outcome)}, {"performed", {{"grounding", "description"}, {"delivery", "ax"}}}};
}

double element_param_number(Json const& params, char const* key) {
  if (params.is_object()) {
    if (auto const it = params.find(key); it != params.end() && it->is_number()) {
      return it->get<double>();
    }
  }
  return 0;
}

}  // namespace

bool is_browser_like(std::string_view class_pair) {
  std::string const lower = ascii_lower(class_pair);
  // Only the class name is lowered, so entries here must be lower case. "Chrome_WidgetWin_1"
  // matches by its substring "chrome".
  for (std::string_view const host : {"chrome", "chromium", "webview", "electron"}) {
    if (lower.find(host) != std::string::npos) {
      return true;
    }
  }
  return false;
}

HelperResult<void> require_foreground_policy(ActRequest const& request) {
  if (request.policy == "foreground") {
    return {};
  }
  return helper_failure(request.policy == "ax_only" ? HelperErrorCode::coordinate_blocked : HelperErrorCode::foreground_required,
                        std::string(kBackgroundPolicyBlocks));
}

HelperResult<Json> run_input_action(HelperContext& context, ActRequest const& request, ResolvedInput const& resolved) {
  std::string const& action = request.action;
  // These four need the foreground policy even without a resolved point; the check below covers
  // any other action as soon as it has one.
  if (action == "drag" || action == "moveMouse" || action == "typeText" || action == "keypress") {
    if (auto allowed = require_foreground_policy(request); !allowed) {
      return std::unexpected(allowed.error());
    }
  }
  bool const at_point = resolved.point.has_value();
  std::string const grounding = at_point ? "coordinates" : "description";
  if (at_point) {
    if (auto allowed = require_foreground_policy(request); !allowed) {
      return std::unexpected(allowed.error());
    }
  }
  // The input action's arguments: where the act engine resolved the target to.
  Json input_args = Json::object();
  if (resolved.point) {
    input_args["resolvedPoint"] = *resolved.point;
  }
  if (resolved.path) {
    input_args["resolvedPath"] = *resolved.path;
  }
  return perform_input_action(context.desktop, action, request.params, input_args, grounding);
}

HelperResult<Json> preflight_act(HelperContext& context, ElementRefEntry const& entry, ActRequest const& request) {
  Desktop& desktop = context.desktop;
  if (auto raised = ensure_foreground(desktop, static_cast<WindowHandle>(entry.windowId)); !raised) {
    return std::unexpected(raised.error());
  }
  // The recorded bounds are only a fallback for when the current ones cannot be read, as the
  // element may have moved since the look. With x 100 and width 80 the centre is at 140.
  BoundsOutcome geometry{entry.runtimeId, entry.x, entry.y, entry.width, entry.height};
  auto const current = on_element_window<BoundsOutcome>(
      desktop, entry.windowId, [&](ElementSession& s) { return element_bounds(s, entry.runtimeId, entry.automationId); });
  if (current) {
    geometry = *current;
  }
  double const cx = geometry.x + geometry.width * 0.5;
  double const cy = geometry.y + geometry.height * 0.5;

  bool preflight_unknown = false;
  // A miss may be passing, so it is tested again: three tests with two 20 ms pauses, and the third
  // miss fails before any input is sent.
  for (int test = 1;; ++test) {
    auto const hit = on_element_window<bool>(desktop, entry.windowId, [&](ElementSession& s) {
      return hit_test_element(s, geometry.runtime_id, entry.automationId, cx, cy);
    });
    if (!hit) {
      preflight_unknown = true;  // the check could not run; the input still goes, marked as unchecked
      break;
    }
    if (*hit) {
      break;
    }
    if (test == kOcclusionTests) {
      return helper_failure(HelperErrorCode::occluded_target, "Target is occluded");
    }
    desktop.clock().sleep_for(kOcclusionPause);
  }

  auto result = run_input_action(context, request, ResolvedInput{.point = Json{{"x", cx}, {"y", cy}}, .path = std::nullopt});
  // Overrides even a "worked" from the input, because nothing confirmed that the point belonged to
  // the target.
  if (result && preflight_unknown) {
    (*result)["outcome"] = "unknown";
    if (!result->contains("evidence") || !(*result)["evidence"].is_object()) {
      (*result)["evidence"] = Json::object();
    }
    (*result)["evidence"]["preflight"] = "unknown";
  }
  return result;
}

HelperResult<Json> act_on_element_by_input(HelperContext& context, ActRequest const& request, ElementRefEntry const& entry) {
  // Checked before the lock, so that a refused request neither waits for it nor raises a window.
  if (auto allowed = require_foreground_policy(request); !allowed) {
    return std::unexpected(allowed.error());
  }
  auto guard = context.physical_input.acquire();
  if (!guard) {
    return std::unexpected(guard.error());
  }
  return preflight_act(context, entry, request);
}

HelperResult<Json> perform_element_action(HelperContext& context, ActRequest const& request, Look const& look, std::string const& ref) {
  auto const found = look.elementRefs.find(ref);
  if (found == look.elementRefs.end()) {
    return helper_failure(HelperErrorCode::stale_ref, "Element reference is stale");
  }
  ElementRefEntry const& entry = found->second;
  std::string const& action = request.action;
  bool const pressing = action == "press" || action == "click";
  // "ax_only" skips this shortcut and still tries accessibility. Scroll is not listed, so it
  // starts with accessibility in web content as well.
  if (request.policy != "ax_only" && is_browser_like(entry.classPair) && (pressing || action == "setText")) {
    // Web content answers its accessibility actions unreliably; it gets real input.
    return act_on_element_by_input(context, request, entry);
  }
  Desktop& desktop = context.desktop;
  // A failed operation ends the act; input takes over only when the operation ran but found
  // nothing on the element to use.
  auto const failed = [](std::string message) { return std::unexpected(classify_uia_error(std::move(message))); };

  if (pressing) {
    auto const pressed = on_element_window<PressResult>(
        desktop, entry.windowId, [&](ElementSession& s) { return press_element(s, entry.runtimeId, entry.automationId); });
    if (!pressed) {
      return failed(pressed.error());
    }
    switch (pressed->kind) {
      // The flag is reported as the toggle state and either value is a success, unlike Select,
      // where false means the element did not get selected.
      case ElementPressKind::Toggle: {
        Json result = accessibility_success("worked");
        result["evidence"] = Json{{"toggleState", pressed->flag}};
        return result;
      }
      case ElementPressKind::Select: {
        Json result = accessibility_success(pressed->flag ? "worked" : "didnt");
        result["evidence"] = Json{{"selected", pressed->flag}};
        return result;
      }
      case ElementPressKind::Invoke:
      case ElementPressKind::Expand:
      case ElementPressKind::DefaultAction:
        return accessibility_success("worked");
      case ElementPressKind::None:
        break;
    }
    return act_on_element_by_input(context, request, entry);
  }

  if (action == "scroll") {
    double const horizontal = element_param_number(request.params, "scrollX");
    double const vertical = element_param_number(request.params, "scrollY");
    auto const scrolled = on_element_window<ScrollOutcome>(desktop, entry.windowId, [&](ElementSession& s) {
      return scroll_element(s, entry.runtimeId, entry.automationId, horizontal, vertical);
    });
    if (!scrolled) {
      return failed(scrolled.error());
    }
    if (*scrolled == ScrollOutcome::no_scroll_pattern) {
      return act_on_element_by_input(context, request, entry);
    }
    // The new position is not read back, so the outcome stays open.
    return accessibility_success("unknown");
  }

  if (action == "setText") {
    std::string const text = text_arg(request.params, "text").value_or("");
    auto const written = on_element_window<ValueOutcome>(desktop, entry.windowId, [&](ElementSession& s) {
      return set_element_value(s, entry.runtimeId, entry.automationId, text);
    });
    if (!written) {
      return failed(written.error());
    }
    if (!written->read_back) {
      // Checked ahead of the input road's own check so that a refused request does not move the
      // focus. A failure to focus is ignored and the input goes on.
      if (auto allowed = require_foreground_policy(request); !allowed) {
        return std::unexpected(allowed.error());
      }
      (void)on_element_window<void>(desktop, entry.windowId,
                                    [&](ElementSession& s) { return focus_element(s, entry.runtimeId, entry.automationId); });
      return act_on_element_by_input(context, request, entry);
    }
    std::string const& read_back = *written->read_back;
    // If "abc" reads back as "ab", the foreground policy returns "didnt" with the value as
    // evidence, while any other policy returns an error.
    if (read_back != text && request.policy != "foreground") {
      return helper_failure(HelperErrorCode::foreground_required, "The background UIA value write was accepted but did not take effect");
    }
    Json result = accessibility_success(read_back == text ? "worked" : "didnt");
    result["evidence"] = Json{{"value", read_back}};
    return result;
  }

  // Every other action has no accessibility operation here and takes the input road.
  return act_on_element_by_input(context, request, entry);
}

}  // namespace pf
