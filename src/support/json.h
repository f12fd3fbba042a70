#pragma once

#include <cstdint>
#include <optional>
#include <span>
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
// Numbers: integers as they are; doubles in their shortest round-trip form with ".0" on whole numbers
// ("1200.0"), an exponent outside 1e-5..1e16 ("1e16", "1.5e-7"), and null when not finite.
std::string to_compact_json(Json const& value);
std::string to_compact_json(OrderedJson const& value);
// The same, appended to `out` (a writer that reuses its buffer).
void append_compact_json(std::string& out, Json const& value);
void append_compact_json(std::string& out, OrderedJson const& value);
// Pieces of that writer for code that writes records straight from other values: a text as a JSON string
// (quoted, escaped, invalid UTF-8 replaced) and a double in the writer's number form.
void append_json_text(std::string& out, std::string_view text);
void append_json_double(std::string& out, double value);
// The same with a two-space indent, one member per line, ": " after keys, "[]" and "{}" for empty containers,
// and no line end after the last bracket.
std::string to_pretty_json(Json const& value);
std::string to_pretty_json(OrderedJson const& value);

// How a type-mismatch text names a value it did not expect: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"abc\"", "sequence", "map" (as in "invalid type: map, expected a string").
std::string json_unexpected_text(Json const& value);
std::string json_unexpected_text(OrderedJson const& value);

struct JsonReadOptions {
  // Arrays and objects nested `max_depth` deep are refused ("recursion limit exceeded"); 127 levels pass at
  // the default.
  std::size_t max_depth = 128;
  // When allowed, the last of the repeated members wins (an ordered object keeps the first one's place).
  bool allow_duplicate_keys = false;
  // Object members with one of these keys, at any depth, whose value is an array are read as
  // parse_json_byte_array reads a whole text (integers 0..255, the same failure texts) straight into a binary
  // value, never as a document: call arguments that carry tens of megabytes of bytes.
  std::span<std::string_view const> byte_array_members{};
};

// Strict reader. Failure texts name what went wrong with its place: "<what> at line L column C", as serde_json
// reports them: the line is 1-based; the column counts the bytes of that line up to and including the
// offending byte, so a failure at the very start of an empty text is "at line 1 column 0". A repeated key fails
// with "duplicate field `<key>`" at the end of the second key.
Result<Json> parse_json(std::string_view text, JsonReadOptions const& options = {});
Result<OrderedJson> parse_ordered_json(std::string_view text, JsonReadOptions const& options = {});

// Reads a JSON array of integers 0..255 straight into bytes without building a document (payloads of tens
// of megabytes). Fails on anything else, with the same kind of text as parse_json, e.g.
// "invalid value: integer `256`, expected u8 at line 1 column 4" or
// "invalid type: string \"abc\", expected a sequence at line 1 column 5".
Result<std::vector<std::uint8_t>> parse_json_byte_array(std::string_view text);

// The member `key` of an object; null when `value` is no object or has no such member.
Json const* json_member(Json const& value, std::string_view key);

// A text, or JSON null for none.
OrderedJson optional_text(std::optional<std::string> const& text);

// Reads the text member `key` of `object` into `out`; an absent or null member leaves `out` as it is. False
// when the member is there and is not text.
bool read_optional_text(Json const& object, char const* key, std::optional<std::string>& out);

}  // namespace orv
