#pragma once

#include "helper.h"
#include "requests.h"

namespace pf {

inline constexpr std::uint32_t kLookMaxDimensionCap = 16384;

// `look` and `screenshot`: one observation of a listed root, stored as a look.
HelperResult<Json> run_look(HelperContext& context, LookArgs const& args);
// The same, from a request's `args` as they came.
HelperResult<Json> run_look(HelperContext& context, Json const& args);

}  // namespace pf
