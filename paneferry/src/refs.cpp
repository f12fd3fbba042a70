#include "refs.h"

#include "text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>

namespace pf {

HelperResult<StateLock> lock_helper_state(SharedHelperState& shared) {
  auto lock = shared.lock();
  if (!lock) {
    return helper_failure(HelperErrorCode::internal_error, std::string(kStateLockPoisoned));
  }
  return std::move(*lock);
}

HelperState new_helper_state() { return HelperState{}; }

ReferenceTables new_reference_tables() { return ReferenceTables{}; }

HelperResult<std::string> next_look_id(SharedHelperState& shared) {
  auto state = lock_helper_state(shared);
  if (!state) {
    return std::unexpected(state.error());
  }
  return fmt::format("look_{}", (*state)->nextLookNumber++);
}

HelperResult<void> store_look(SharedHelperState& shared, std::string const& look_id, Look look) {
  auto lock = lock_helper_state(shared);
  if (!lock) {
    return std::unexpected(lock.error());
  }
  HelperState& state = **lock;
  state.looks.insert_or_assign(look_id, std::move(look));
  state.lookOrder.push_back(look_id);
  while (state.lookOrder.size() > kMaxStoredLooks) {
    state.looks.erase(state.lookOrder.front());
    state.lookOrder.pop_front();
  }
  return {};
}

HelperResult<ElementRefEntry> resolve_element_ref(HelperState const& state, std::string const& look_id, std::string const& element_ref) {
  auto const look = state.looks.find(look_id);
  if (look == state.looks.end()) {
    return helper_failure(HelperErrorCode::stale_look, "Owning look is no longer available");
  }
  auto const entry = look->second.elementRefs.find(element_ref);
  if (entry == look->second.elementRefs.end()) {
    return helper_failure(HelperErrorCode::stale_ref, "Element reference is stale");
  }
  return entry->second;
}

std::optional<std::pair<Look, ElementRefEntry>> find_look_element(HelperState const& state, std::string const& look_id,
                                                                  std::string const& element_ref) {
  auto const look = state.looks.find(look_id);
  if (look == state.looks.end()) {
    return std::nullopt;
  }
  auto const entry = look->second.elementRefs.find(element_ref);
  if (entry == look->second.elementRefs.end()) {
    return std::nullopt;
  }
  return std::pair{look->second, entry->second};
}

std::optional<std::pair<Look, ElementRefEntry>> resolve_scope(SharedHelperState& shared, std::string const& element_ref,
                                                              std::optional<std::string> const& base_look_id) {
  auto lock = shared.lock();
  if (!lock) {
    return std::nullopt;
  }
  HelperState const& state = **lock;
  if (base_look_id) {
    return find_look_element(state, *base_look_id, element_ref);
  }
  for (auto id = state.lookOrder.rbegin(); id != state.lookOrder.rend(); ++id) {
    if (auto hit = find_look_element(state, *id, element_ref)) {
      return hit;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_window_ref(std::string_view text) {
  std::string_view const trimmed = trim_unicode_whitespace(text);
  if (trimmed.size() <= 2 || !trimmed.starts_with("@w")) {
    return std::nullopt;
  }
  std::string_view digits = trimmed.substr(2);
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) {
    return std::nullopt;  // overflow
  }
  return value;
}

std::optional<std::uint64_t> window_handle_for_ref(ReferenceTables const& tables, std::uint64_t number) {
  auto const it = tables.windowHandles.find(number);
  if (it == tables.windowHandles.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::uint64_t window_number_for_handle(ReferenceTables& tables, std::uint64_t handle) {
  if (auto const it = tables.windowNumbers.find(handle); it != tables.windowNumbers.end()) {
    return it->second;
  }
  std::uint64_t const number = tables.nextWindowNumber++;
  tables.windowHandles[number] = handle;
  tables.windowNumbers[handle] = number;
  return number;
}

HelperError classify_uia_error(std::string message) {
  if (message.find("stale") != std::string::npos || message.find("Element reference") != std::string::npos) {
    return HelperError{"Element reference is stale", HelperErrorCode::stale_ref};
  }
  return HelperError{std::move(message), HelperErrorCode::internal_error};
}

std::map<std::string, std::string> build_parent_map(Json const& element_records) {
  std::map<std::string, std::string> parents;
  if (!element_records.is_array()) {
    return parents;
  }
  for (Json const& record : element_records) {
    if (!record.is_object()) {
      continue;
    }
    auto const id = record.find("runtimeId");
    auto const parent = record.find("parentRuntimeId");
    if (id == record.end() || parent == record.end() || !id->is_array() || !parent->is_array()) {
      continue;
    }
    parents[compact_json(*id)] = compact_json(*parent);
  }
  return parents;
}

Json look_point_to_screen(Look const& look, double x, double y) {
  double const sx = std::clamp(x / std::max(look.imageWidth, 1.0), 0.0, 1.0) * look.frameWidth + look.originX;
  double const sy = std::clamp(y / std::max(look.imageHeight, 1.0), 0.0, 1.0) * look.frameHeight + look.originY;
  return Json{{"x", sx}, {"y", sy}};
}

std::optional<Json> look_point_value(Look const& look, Json const& point) {
  if (!point.is_object()) {
    return std::nullopt;
  }
  auto const x = point.find("x");
  auto const y = point.find("y");
  if (x == point.end() || y == point.end() || !x->is_number() || !y->is_number()) {
    return std::nullopt;
  }
  return look_point_to_screen(look, x->get<double>(), y->get<double>());
}

std::string runtime_id_text(std::vector<std::int32_t> const& runtime_id) { return fmt::format("{}", fmt::join(runtime_id, ".")); }

std::string root_record_key(Json const& record) {
  auto const text = [&](char const* key) -> std::string {
    if (record.is_object()) {
      if (auto const it = record.find(key); it != record.end() && it->is_string()) {
        return it->get<std::string>();
      }
    }
    return {};
  };
  if (record.is_object()) {
    if (auto const id = record.find("windowId"); id != record.end()) {
      if (auto const value = signed_value(*id)) {
        return fmt::format("window:{}", *value);
      }
    }
  }
  std::string kind = text("kind");
  bool const has_kind = record.is_object() && record.contains("kind") && record["kind"].is_string();
  return fmt::format("meta:{}:{}:{}", has_kind ? kind : std::string("window"), text("title"), text("rootRef"));
}

}  // namespace pf
