#pragma once

#include "act.h"

#include <string_view>

namespace pf {

// An act on an element reference of `look`: through the element's accessibility operations where they serve,
// else (and for web-content hosts) through raw input at its centre after an occlusion check.
HelperResult<Json> perform_element_action(HelperContext& context, ActRequest const& request, Look const& look, std::string const& ref);
// The raw-input road of an element, under the physical-input lock.
HelperResult<Json> act_on_element_by_input(HelperContext& context, ActRequest const& request, ElementRefEntry const& entry);
// Foreground, occlusion test, raw input at the element's centre; the caller holds the physical-input lock.
HelperResult<Json> preflight_act(HelperContext& context, ElementRefEntry const& entry, ActRequest const& request);
// The policy gate and the raw input of the request at the resolved point or path.
HelperResult<Json> run_input_action(HelperContext& context, ActRequest const& request, ResolvedInput const& resolved);
HelperResult<void> require_foreground_policy(ActRequest const& request);
// Class names of web-content hosts (Chrome, Chromium, WebView, Electron), in any letter case.
bool is_browser_like(std::string_view class_pair);

inline constexpr int kOcclusionTests = 3;
inline constexpr std::chrono::milliseconds kOcclusionPause{20};

}  // namespace pf
