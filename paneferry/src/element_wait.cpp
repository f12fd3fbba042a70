#include "element_wait.h"

#include "roots.h"
#include "text.h"
#include "window_elements.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace pf {
namespace {

struct WaitCriteria {
  std::optional<std::string> text;   // lower-cased
  std::optional<std::string> role;   // exact
  std::optional<std::string> value;  // trimmed and lower-cased
};

std::string wait_member_text(Json const& record, char const* key) {
  if (record.is_object()) {
    if (auto const it = record.find(key); it != record.end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return {};
}

bool wait_record_matches(Json const& record, WaitCriteria const& criteria) {
  if (criteria.text && element_match_text(record).find(*criteria.text) == std::string::npos) {
    return false;
  }
  if (criteria.role && wait_member_text(record, "role") != *criteria.role) {
    return false;
  }
  if (criteria.value && unicode_lower(trim_unicode_whitespace(wait_member_text(record, "value"))) != *criteria.value) {
    return false;
  }
  return true;
}

// The record itself or one of its nearest 63 ancestors is the scope element.
bool wait_in_scope(Json const& record, std::string const& scope_key, bool exact, std::map<std::string, std::string> const& parents) {
  auto const id = record.find("runtimeId");
  if (id == record.end() || !id->is_array()) {
    return false;
  }
  std::string current = compact_json(*id);
  if (current == scope_key) {
    return true;
  }
  if (exact || parents.empty()) {
    return false;
  }
  for (int lookups = 1; lookups <= kWaitScopeLookups; ++lookups) {
    auto const parent = parents.find(current);
    if (parent == parents.end() || parent->second == current) {
      return false;
    }
    current = parent->second;
    if (lookups == kWaitScopeLookups) {
      return false;
    }
    if (current == scope_key) {
      return true;
    }
  }
  return false;
}

std::string wait_runtime_id_key(std::vector<std::int32_t> const& runtime_id) {
  Json numbers = Json::array();
  for (std::int32_t const n : runtime_id) {
    numbers.push_back(n);
  }
  return compact_json(numbers);
}

bool wait_text_equals(Json const& record, char const* key, std::string const& expected) {
  auto const it = record.find(key);
  return it != record.end() && it->is_string() && it->get<std::string>() == expected;
}

// A record's `windowId` when it is a non-zero integer, else 0.
WindowHandle wait_record_window(Json const& record) {
  auto const it = record.find("windowId");
  return static_cast<WindowHandle>(it == record.end() ? 0 : signed_value(*it).value_or(0));
}

// The window a wait watches: `windowId`, else a listed root's reference, else a root of `pid`.
HelperResult<WindowHandle> wait_window(HelperContext& context, WaitForArgs const& args) {
  if (auto const id = args.window_id) {
    return static_cast<WindowHandle>(*id);
  }
  std::optional<std::string> const& ref = args.root_ref;
  if (ref) {
    auto lock = lock_helper_state(context.state);
    if (!lock) {
      return std::unexpected(lock.error());
    }
    for (auto const& [key, record] : (*lock)->rootsCache) {
      if (wait_text_equals(record, "rootRef", *ref) || wait_text_equals(record, "windowRef", *ref)) {
        return wait_record_window(record);
      }
    }
  }
  if (auto const pid = args.pid) {
    std::uint32_t const process = *pid <= UINT32_MAX ? static_cast<std::uint32_t>(*pid) : UINT32_MAX;
    auto snapshot = snapshot_roots(context, process);
    if (!snapshot) {
      return std::unexpected(snapshot.error());
    }
    for (auto const& [key, record] : snapshot->roots) {
      if (auto const it = record.find("pid"); it != record.end() && unsigned_value(*it) == *pid) {
        return wait_record_window(record);
      }
    }
  }
  return helper_failure(HelperErrorCode::target_not_found, "waitFor target root was not found");
}

// Byte offsets of the scalar values of valid UTF-8 text, and its end.
std::vector<std::size_t> read_text_scalar_offsets(std::string const& text) {
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      offsets.push_back(i);
    }
  }
  offsets.push_back(text.size());
  return offsets;
}

}  // namespace

std::string element_match_text(Json const& record) {
  std::string joined;
  bool first = true;
  for (char const* key : {"value", "label", "name", "title"}) {
    if (!record.is_object()) {
      break;
    }
    if (auto const it = record.find(key); it != record.end() && it->is_string()) {
      if (!first) {
        joined.push_back(' ');
      }
      joined += it->get<std::string>();
      first = false;
    }
  }
  return unicode_lower(joined);
}

HelperResult<Json> run_wait_for(HelperContext& context, Json const& args) { return run_wait_for(context, decode_wait_for_args(args)); }

HelperResult<Json> run_wait_for(HelperContext& context, WaitForArgs const& args) {
  std::uint64_t const limit_ms = std::clamp(args.timeout_ms.value_or(kWaitDefaultMs), kWaitMinMs, kWaitMaxMs);
  WaitCriteria criteria;
  if (auto const& text = args.text) {
    criteria.text = unicode_lower(*text);
  }
  criteria.role = args.role;
  if (auto const& value = args.value) {
    criteria.value = unicode_lower(trim_unicode_whitespace(*value));
  }
  bool const gone = args.gone;
  bool const scope_exact = args.scope_exact;

  std::optional<std::string> scope_key;
  if (auto const& scope_ref = args.scope_ref) {
    auto const& look_id = args.look_id;
    if (!look_id) {
      return helper_failure(HelperErrorCode::invalid_request, "scopeRef requires lookId");
    }
    auto lock = lock_helper_state(context.state);
    if (!lock) {
      return std::unexpected(lock.error());
    }
    auto const entry = resolve_element_ref(**lock, *look_id, *scope_ref);
    if (!entry) {
      return std::unexpected(entry.error());
    }
    scope_key = wait_runtime_id_key(entry->runtimeId);
  }
  if (!criteria.text && !criteria.role && !criteria.value) {
    return helper_failure(HelperErrorCode::invalid_request, "uiaWaitFor requires text, role, or value");
  }
  auto const window = wait_window(context, args);
  if (!window) {
    return std::unexpected(window.error());
  }

  Clock& clock = context.desktop.clock();
  auto const deadline = clock.now() + std::chrono::milliseconds(limit_ms);
  std::size_t node_count = 0;
  for (;;) {
    if (clock.now() >= deadline) {
      return Json{{"found", false}, {"nodeCount", node_count}, {"timedOut", true}};
    }
    auto records = extract_window_elements_scratch(context.desktop, *window);
    if (!records) {
      return helper_failure(HelperErrorCode::internal_error, records.error());
    }
    node_count = records->size();
    std::map<std::string, std::string> parents;
    if (scope_key) {
      parents = build_parent_map(Json(*records));
    }
    bool matched = false;
    for (Json& record : *records) {
      // A password's value never takes part: a wait on `value` or `text` would otherwise confirm guesses.
      if (record.is_object() && record.contains("isPassword") && record["isPassword"] == true) {
        record["value"] = "";
      }
      if ((!scope_key || wait_in_scope(record, *scope_key, scope_exact, parents)) && wait_record_matches(record, criteria)) {
        matched = true;
        break;
      }
    }
    if (matched != gone) {
      return Json{{"found", true}, {"gone", gone ? Json(true) : Json(nullptr)}, {"nodeCount", node_count}};
    }
    // Never past the deadline: a poll would not follow it, and the answer would only come later.
    auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.now());
    clock.sleep_for(std::clamp(left, std::chrono::milliseconds(0), kWaitPollInterval));
  }
}

HelperResult<Json> run_read_text(HelperContext& context, Json const& args) { return run_read_text(context, decode_read_text_args(args)); }

HelperResult<Json> run_read_text(HelperContext& context, ReadTextArgs const& args) {
  auto const& look_id = args.look_id;
  if (!look_id) {
    return helper_failure(HelperErrorCode::invalid_request, "uiaReadText requires lookId");
  }
  auto const& element_ref = args.element_ref;
  if (!element_ref) {
    return helper_failure(HelperErrorCode::invalid_request, "uiaReadText requires elementRef");
  }
  std::uint64_t const offset = args.offset.value_or(0);
  std::uint64_t const limit = args.limit.value_or(kReadDefaultLimit);

  ElementRefEntry entry;
  {
    auto lock = lock_helper_state(context.state);
    if (!lock) {
      return std::unexpected(lock.error());
    }
    auto resolved = resolve_element_ref(**lock, *look_id, *element_ref);
    if (!resolved) {
      return std::unexpected(resolved.error());
    }
    entry = std::move(*resolved);
  }
  if (entry.isPassword) {
    return helper_failure(HelperErrorCode::secure_text_unreadable, "Refers to a secure text field; refusing to read its value");
  }
  auto text = read_window_element_text(context.desktop, static_cast<WindowHandle>(entry.windowId), entry.runtimeId, entry.automationId);
  if (!text) {
    return std::unexpected(classify_uia_error(std::move(text.error())));
  }
  std::string const whole = is_valid_utf8(*text) ? std::move(*text) : to_valid_utf8(*text);
  std::vector<std::size_t> const offsets = read_text_scalar_offsets(whole);
  std::uint64_t const total = offsets.size() - 1;
  std::uint64_t const end = limit > std::numeric_limits<std::uint64_t>::max() - offset ? std::numeric_limits<std::uint64_t>::max() : offset + limit;
  std::string page;
  if (offset < total) {
    std::uint64_t const stop = std::min(end, total);
    page = whole.substr(offsets[offset], offsets[stop] - offsets[offset]);
  }
  return Json{{"text", page}, {"offset", offset}, {"limit", limit}, {"totalChars", total}, {"hasMore", end < total}};
}

}  // namespace pf
