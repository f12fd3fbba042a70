#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/command_bridge.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

// The arguments of one call, read by key. Every accessor fails with the text the interface shows for a bad
// argument: "invalid args `{key}` for command `{command}`: {reason}". A command decodes its parameters in
// declaration order and stops at the first failure, so its body never runs with a bad argument.
//
// Required accessors fail when the key is missing; optional ones answer nothing when the key is missing or
// its value is null, and still fail on a value of the wrong type. A raw byte body fails every keyed read.
// Keys that nobody asks for are ignored.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, CommandBody const& body) : command_(command), body_(&body) {}

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;

  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;

  // Whole non-negative numbers in range only: negatives, fractions (also 5.0) and larger values fail.
  Result<std::uint32_t> u32(std::string_view key) const;
  Result<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
  Result<std::uint64_t> u64(std::string_view key) const;
  Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
  Result<std::int64_t> i64(std::string_view key) const;
  Result<double> number(std::string_view key) const;

  Result<std::vector<std::string>> text_list(std::string_view key) const;
  Result<std::optional<std::vector<std::string>>> optional_text_list(std::string_view key) const;
  // A list of any JSON values, its elements kept as sent; nothing when the key is missing or null.
  Result<std::optional<std::vector<Json>>> optional_json_list(std::string_view key) const;

  // Bytes sent as an array of integers 0..255, or as the binary value a byte member is read into.
  Result<std::vector<std::uint8_t>> bytes(std::string_view key) const;

  // Any JSON value; a present null is a value here.
  Result<Json> json(std::string_view key) const;
  // Nothing when the key is missing or null.
  Result<std::optional<Json>> optional_json(std::string_view key) const;

  // A record read with the type's from_json; the reason of a failure is the JSON library's text.
  template <typename T>
  Result<T> value(std::string_view key) const {
    Json const* const found = ORV_TRY(lookup(key));
    try {
      return found->template get<T>();
    } catch (Json::exception const& error) {
      return fail(invalid(key, library_reason(error)));
    }
  }

  // The body when the call carried raw bytes instead of JSON.
  std::vector<std::uint8_t> const* bytes_body() const { return std::get_if<std::vector<std::uint8_t>>(body_); }

  std::string_view command() const { return command_; }

  // "invalid args `{key}` for command `{command}`: {reason}"
  std::string invalid(std::string_view key, std::string_view reason) const;

 private:
  // The value under `key` (null pointer when missing); the failure text for a bytes body.
  Result<Json const*> lookup_present(std::string_view key) const;
  // The value under `key`, or the failure text for a missing key or a bytes body.
  Result<Json const*> lookup(std::string_view key) const;
  // Nothing when missing or null; the failure text for a bytes body.
  Result<Json const*> lookup_optional(std::string_view key) const;
  static std::string library_reason(Json::exception const& error);

  std::string_view command_;
  CommandBody const* body_;
};

// How the reader describes a value it did not expect: "string \"yes\"", "integer `5`", "null", "map", ...
std::string describe_json_value(Json const& value);

}  // namespace orv
