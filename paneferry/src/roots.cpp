#include "roots.h"

#include "text.h"

#include <fmt/format.h>

#include <set>

namespace pf {
namespace {

Json const& listed_records(Json const& enumeration) {
  static Json const empty = Json::array();
  if (auto const roots = enumeration.find("roots"); roots != enumeration.end() && roots->is_array()) {
    return *roots;
  }
  if (auto const windows = enumeration.find("windows"); windows != enumeration.end() && windows->is_array()) {
    return *windows;
  }
  return empty;
}

std::optional<std::uint64_t> record_pid(Json const& record) {
  auto const pid = record.find("pid");
  return pid == record.end() ? std::nullopt : unsigned_value(*pid);
}

}  // namespace

HelperResult<Json> list_roots(HelperContext& context, Json const& args) { return list_roots(context, decode_list_roots_args(args)); }

HelperResult<Json> list_roots(HelperContext& context, ListRootsArgs const& args) {
  std::optional<std::uint64_t> const filter = args.pid;
  auto lock = lock_helper_state(context.state);
  if (!lock) {
    return std::unexpected(lock.error());
  }
  HelperState& state = **lock;
  // A filter beyond 32 bits names no process: it lists nothing but is still a filtered listing.
  std::optional<std::uint32_t> pid_filter;
  if (filter) {
    pid_filter = *filter <= UINT32_MAX ? static_cast<std::uint32_t>(*filter) : UINT32_MAX;
  }
  auto enumeration = enumerate_windows(context.desktop, context.state_ids, state.refs, pid_filter);
  if (!enumeration) {
    return std::unexpected(enumeration.error());
  }
  Json const& records = listed_records(*enumeration);
  if (!filter) {
    std::set<std::uint64_t> listed;
    for (Json const& record : records) {
      if (auto const ref = record.find("rootRef"); ref != record.end() && ref->is_string()) {
        if (auto const number = parse_window_ref(ref->get<std::string>())) {
          listed.insert(*number);
        }
      }
    }
    std::erase_if(state.refs.windowHandles, [&](auto const& entry) { return !listed.contains(entry.first); });
    std::erase_if(state.refs.windowNumbers, [&](auto const& entry) { return !listed.contains(entry.second); });
    state.rootsCache.clear();
  } else {
    std::erase_if(state.rootsCache, [&](auto const& entry) { return record_pid(entry.second) == filter; });
  }
  for (Json const& record : records) {
    state.rootsCache.insert_or_assign(root_record_key(record), record);
  }
  return std::move(*enumeration);
}

HelperResult<Json> focus_window(HelperContext& context, Json const& args) {
  return focus_window(context, decode_focus_window_args(args));
}

HelperResult<Json> focus_window(HelperContext& context, FocusWindowArgs const& args) {
  std::optional<std::string> const& ref = args.ref;
  if (!ref) {
    return helper_failure(HelperErrorCode::invalid_request, "focusWindow requires rootRef");
  }
  auto const number = parse_window_ref(*ref);
  if (!number) {
    return helper_failure(HelperErrorCode::invalid_request, fmt::format("Invalid root ref '{}'", *ref));
  }
  auto lock = lock_helper_state(context.state);
  if (!lock) {
    return std::unexpected(lock.error());
  }
  return focus_window_ref(context.desktop, (*lock)->refs, *number);
}

HelperResult<RootSnapshot> snapshot_roots(HelperContext& context, std::uint32_t pid) {
  ReferenceTables tables = new_reference_tables();
  auto enumeration = enumerate_windows(context.desktop, context.state_ids, tables, pid);
  if (!enumeration) {
    return std::unexpected(enumeration.error());
  }
  RootSnapshot snapshot;
  for (Json const& record : listed_records(*enumeration)) {
    snapshot.roots.insert_or_assign(root_record_key(record), record);
  }
  snapshot.foregroundPid = foreground_pid(context.desktop);
  return snapshot;
}

std::optional<Json> find_window_by_app_name(Json const& records, std::string const& needle) {
  if (!records.is_array()) {
    return std::nullopt;
  }
  for (Json const& record : records) {
    std::string app_name;
    if (record.is_object()) {
      if (auto const it = record.find("appName"); it != record.end() && it->is_string()) {
        app_name = it->get<std::string>();
      }
    }
    if (unicode_lower(app_name).find(needle) != std::string::npos) {
      return record;
    }
  }
  return std::nullopt;
}

}  // namespace pf
