#pragma once

#include "helper.h"
#include "requests.h"

#include <map>
#include <optional>

namespace pf {

struct RootSnapshot {
  std::optional<std::uint32_t> foregroundPid;
  std::map<std::string, Json> roots;  // root key -> record
};

HelperResult<Json> list_roots(HelperContext& context, ListRootsArgs const& args);
HelperResult<Json> focus_window(HelperContext& context, FocusWindowArgs const& args);
// The same two, from a request's `args` as they came.
HelperResult<Json> list_roots(HelperContext& context, Json const& args);
HelperResult<Json> focus_window(HelperContext& context, Json const& args);
// A private listing of one process's roots; touches nothing shared but the state id counter.
HelperResult<RootSnapshot> snapshot_roots(HelperContext& context, std::uint32_t pid);
// The first record whose `appName`, lower-cased, contains `needle` (already lower-cased).
std::optional<Json> find_window_by_app_name(Json const& records, std::string const& needle);

}  // namespace pf
