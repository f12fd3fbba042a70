#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "command/command_args.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

// One argument of a command: its key and the member of the argument struct it fills.
template <typename Struct, typename Member>
struct ArgField {
  std::string_view key;
  Member Struct::*member;
};

template <typename Struct, typename Member>
constexpr ArgField<Struct, Member> arg(std::string_view key, Member Struct::*member) {
  return {key, member};
}

// An argument read as JSON and then by `parse`, whose failure text becomes the argument's reason:
// "invalid args `{key}` for command `{command}`: {parse's text}".
template <typename Struct, typename Member>
struct ParsedArgField {
  std::string_view key;
  Member Struct::*member;
  Result<Member> (*parse)(Json const&);
};

template <typename Struct, typename Member>
constexpr ParsedArgField<Struct, Member> parsed_arg(std::string_view key, Member Struct::*member,
                                                    Result<Member> (*parse)(Json const&)) {
  return {key, member, parse};
}

namespace args_decoder_detail {

// The CommandArgs reader for a member type; any other type is read as a record with its from_json.
template <typename T>
Result<T> read(CommandArgs const& args, std::string_view key) {
  using std::optional, std::string, std::vector;
  if constexpr (std::is_same_v<T, string>) {
    return args.text(key);
  } else if constexpr (std::is_same_v<T, optional<string>>) {
    return args.optional_text(key);
  } else if constexpr (std::is_same_v<T, bool>) {
    return args.boolean(key);
  } else if constexpr (std::is_same_v<T, optional<bool>>) {
    return args.optional_boolean(key);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return args.u32(key);
  } else if constexpr (std::is_same_v<T, optional<std::uint32_t>>) {
    return args.optional_u32(key);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return args.u64(key);
  } else if constexpr (std::is_same_v<T, optional<std::uint64_t>>) {
    return args.optional_u64(key);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return args.i64(key);
  } else if constexpr (std::is_same_v<T, double>) {
    return args.number(key);
  } else if constexpr (std::is_same_v<T, vector<string>>) {
    return args.text_list(key);
  } else if constexpr (std::is_same_v<T, optional<vector<string>>>) {
    return args.optional_text_list(key);
  } else if constexpr (std::is_same_v<T, Json>) {
    return args.json(key);
  } else if constexpr (std::is_same_v<T, optional<Json>>) {
    return args.optional_json(key);
  } else if constexpr (std::is_same_v<T, optional<vector<Json>>>) {
    return args.optional_json_list(key);
  } else if constexpr (std::is_same_v<T, vector<std::uint8_t>>) {
    return args.bytes(key);
  } else {
    return args.template value<T>(key);
  }
}

template <typename Struct, typename Member>
bool read_field(CommandArgs const& args, Struct& target, ArgField<Struct, Member> const& field, std::optional<std::string>& failure) {
  auto value = read<Member>(args, field.key);
  if (!value) {
    failure = std::move(value.error());
    return false;
  }
  target.*field.member = std::move(*value);
  return true;
}

template <typename Struct, typename Member>
bool read_field(CommandArgs const& args, Struct& target, ParsedArgField<Struct, Member> const& field,
                std::optional<std::string>& failure) {
  auto raw = args.json(field.key);
  if (!raw) {
    failure = std::move(raw.error());
    return false;
  }
  auto value = field.parse(*raw);
  if (!value) {
    failure = args.invalid(field.key, value.error());
    return false;
  }
  target.*field.member = std::move(*value);
  return true;
}

}  // namespace args_decoder_detail

// Decodes the arguments of a call into `Struct`, one field after the other in the order given (the command's
// parameter order), and stops at the first bad key with exactly the CommandArgs failure text:
//
//   return decode_args(args, arg("taskId", &CloseArgs::task_id), arg("force", &CloseArgs::force));
//
// The member's type picks the reader: std::string -> text, std::optional<std::string> -> optional_text,
// bool, std::uint32_t, std::uint64_t, std::int64_t, double, std::vector<std::string>, Json and their
// optional forms likewise, std::optional<std::vector<Json>> -> optional_json_list, std::vector<std::uint8_t>
// -> bytes; any other type is read as a record with value<T>. A `parsed_arg` field is read by its function.
template <typename Struct, template <typename, typename> typename... Fields, typename... Members>
Result<Struct> decode_args(CommandArgs const& args, Fields<Struct, Members> const&... fields) {
  Struct decoded{};
  std::optional<std::string> failure;
  (args_decoder_detail::read_field(args, decoded, fields, failure) && ...);
  if (failure) {
    return fail(std::move(*failure));
  }
  return decoded;
}

}  // namespace orv
