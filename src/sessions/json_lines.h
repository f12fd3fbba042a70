#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace orv {

// Parses single JSON Lines records fast: simdjson's DOM first, and whatever it refuses is read again by
// parse_json with `options`, which decides. Repeated keys: the last one wins (the options must allow them).
// One parser per file walk; it keeps its buffers between lines.
class JsonLineParser {
 public:
  explicit JsonLineParser(JsonReadOptions const& options);
  ~JsonLineParser();
  JsonLineParser(JsonLineParser const&) = delete;
  JsonLineParser& operator=(JsonLineParser const&) = delete;

  Result<Json> parse(std::string_view line);

  // The top-level "type" and "id" texts of a line, without building its document; nothing when the line is no
  // JSON. `object` is false for JSON of another kind.
  struct Facts {
    bool object = false;
    std::optional<std::string> type;
    std::optional<std::string> id;
  };
  std::optional<Facts> facts(std::string_view line);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv
