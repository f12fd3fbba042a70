#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace orv {

// Keys kept in ascending byte order: the program's "compact JSON with sorted keys".
using Json = nlohmann::json;
// Records with a declared member order.
using OrderedJson = nlohmann::ordered_json;

// Compact text: no spaces, keys as the object orders them, UTF-8 kept as is (never \u escapes for non-ASCII);
// invalid UTF-8 in a string is replaced by U+FFFD rather than throwing.
std::string to_compact_json(Json const& value);
std::string to_compact_json(OrderedJson const& value);

struct JsonReadOptions {
  std::size_t max_depth = 128;
  bool allow_duplicate_keys = false;
};

// Strict reader. Failure texts name what went wrong with its place: "<what> at line L column C"
// (line and column as serde_json counts them: 1-based line, column of the offending byte).
Result<Json> parse_json(std::string_view text, JsonReadOptions const& options = {});
Result<OrderedJson> parse_ordered_json(std::string_view text, JsonReadOptions const& options = {});

// Reads a JSON array of integers 0..255 straight into bytes without building a document (payloads of tens
// of megabytes). Fails on anything else, with the same kind of text as parse_json.
Result<std::vector<std::uint8_t>> parse_json_byte_array(std::string_view text);

}  // namespace orv
