/*
 * Parses a script line into a call or a wait step, and tests event payloads against a wait's
 * pattern. A line is bounded in size and depth, sorted by its "call" or "wait" member and checked
 * for unknown members before its values are read. Nothing is kept between lines.
 */
#include "invoke/invoke_script.h"

#include <fmt/format.h>

namespace orv {

namespace {

Result<std::chrono::milliseconds> step_limit(Json const& line, std::chrono::milliseconds fallback) {
  auto const found = line.find("ms");
  if (found == line.end()) return fallback;
  if (!found->is_number_integer() && !found->is_number_unsigned()) return fail("\"ms\" must be a whole number");
  // An unsigned number above the int64 range turns negative here, such as 18446744073709551615
  // into -1, and the range check then refuses it.
  auto const value = found->get<std::int64_t>();
  if (value < 0 || value > kMaxInvokeStepLimit.count()) {
    return fail(fmt::format("\"ms\" must be between 0 and {}", kMaxInvokeStepLimit.count()));
  }
  return std::chrono::milliseconds(value);
}

Status only_members(Json const& line, std::initializer_list<std::string_view> allowed) {
  for (auto const& [key, value] : line.items()) {
    bool known = false;
    for (auto const name : allowed) known = known || key == name;
    if (!known) return fail(fmt::format("unknown member \"{}\"", key));
  }
  return ok();
}

}  // namespace

Result<InvokeStep> parse_invoke_script_line(std::string_view text) {
  if (text.size() > kMaxInvokeScriptLineBytes) return fail("the line is too long");
  auto line = parse_json(text, JsonReadOptions{.max_depth = kMaxInvokeScriptDepth});
  if (!line) return fail(fmt::format("not JSON: {}", line.error()));
  if (!line->is_object()) return fail("a line must be a JSON object");
  bool const is_call = line->contains("call");
  bool const is_wait = line->contains("wait");
  // Equal flags mean that both members are present or neither is.
  if (is_call == is_wait) return fail("a line needs exactly one of \"call\" and \"wait\"");

  if (is_call) {
    ORV_TRY(only_members(*line, {"call", "args", "ms"}));
    InvokeCall call;
    auto const& name = (*line)["call"];
    if (!name.is_string() || name.get_ref<std::string const&>().empty()) return fail("\"call\" must be a command name");
    call.name = name.get<std::string>();
    if (auto const args = line->find("args"); args != line->end()) {
      if (!args->is_object()) return fail("\"args\" must be an object");
      // Only the "args" value is moved out, so "ms" can still be read from the line below. Without
      // "args" the call keeps its default empty object.
      call.args = std::move(*args);
    }
    auto limit = ORV_TRY(step_limit(*line, kInvokeCallLimit));
    call.limit = limit;
    return InvokeStep{std::move(call)};
  }

  ORV_TRY(only_members(*line, {"wait", "match", "ms"}));
  InvokeWait wait;
  auto const& event = (*line)["wait"];
  if (!event.is_string() || event.get_ref<std::string const&>().empty()) return fail("\"wait\" must be an event name");
  wait.event = event.get<std::string>();
  if (auto const match = line->find("match"); match != line->end()) {
    if (!match->is_object()) return fail("\"match\" must be an object");
    wait.match = std::move(*match);
  }
  auto limit = ORV_TRY(step_limit(*line, kInvokeWaitLimit));
  wait.limit = limit;
  return InvokeStep{std::move(wait)};
}

bool invoke_payload_matches(Json const& payload, Json const& pattern) {
  // Arrays and plain values must be equal: {"a":[1]} does not match {"a":[1,2]}, while
  // {"a":{"b":1}} does match {"a":{"b":1,"c":2}}.
  if (!pattern.is_object()) return payload == pattern;
  // An object pattern, even an empty one, needs an object as payload.
  if (!payload.is_object()) return false;
  for (auto const& [key, expected] : pattern.items()) {
    auto const found = payload.find(key);
    if (found == payload.end() || !invoke_payload_matches(*found, expected)) return false;
  }
  return true;
}

}  // namespace orv
