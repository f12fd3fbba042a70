/*
 * Builds the JSON lines that session tests join into file contents, with a line feed after each
 * one so that they can be chained with +.
 */
#pragma once

#include <string>
#include <vector>

#include "support/json.h"

namespace orv::testing {

// Session file lines as the runtime writes them: compact JSON, keys in ascending order.
inline std::string line(Json const& entry) { return to_compact_json(entry) + "\n"; }

// extra is merged last, so it can add a title or replace a default such as the version.
inline std::string header(std::string const& id, std::string const& cwd = "/p", Json extra = Json::object()) {
  Json entry = {{"type", "session"}, {"version", 3}, {"id", id}, {"cwd", cwd}, {"timestamp", "2026-01-02T03:04:05.000Z"}};
  entry.update(extra);
  return line(entry);
}

inline std::string user_message(Json content, std::string const& id = "u1") {
  return line({{"type", "message"}, {"id", id}, {"message", {{"role", "user"}, {"content", std::move(content)}}}});
}

inline std::string task_link(Json data) {
  return line({{"type", "custom"}, {"customType", "orvendale.task"}, {"data", std::move(data)}});
}

inline std::string naming(std::string const& type, std::string const& key, std::string const& value) {
  return line({{"type", type}, {key, value}});
}

// Each 汉 is three bytes in UTF-8, which tells character limits from byte limits.
inline std::string chinese(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "汉";
  return text;
}

}  // namespace orv::testing
