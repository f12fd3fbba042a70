/*
 * Reads the arguments of a command from its body by key. A typed accessor passes its key through
 * lookup or lookup_optional, which find the value or a failure text, then through read_required or
 * read_optional, which run a converter on it. Converters return a bare reason, and the read
 * templates add the key and command through invalid; bytes instead builds on json and checks the
 * elements itself. The lookups return pointers into the body, so the body must stay alive while a
 * CommandArgs is in use.
 */
#include "command/command_args.h"

#include <limits>

#include <fmt/format.h>

namespace orv {
namespace {

// For example, the string yes read as a boolean gives: invalid type: string "yes", expected a
// boolean.
std::string invalid_type(Json const& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

Result<std::string> to_text(Json const& value) {
  if (!value.is_string()) {
    return fail(invalid_type(value, "a string"));
  }
  return value.get<std::string>();
}

Result<bool> to_boolean(Json const& value) {
  if (!value.is_boolean()) {
    return fail(invalid_type(value, "a boolean"));
  }
  return value.get<bool>();
}

// Unsigned integers up to `max`; the reader refuses fractions by type and negatives and larger values by value.
Result<std::uint64_t> to_unsigned(Json const& value, std::uint64_t max, std::string_view expected) {
  // A non-negative integer counts as unsigned, so the range check happens here; one above max
  // falls through to the last return.
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number <= max) {
      return number;
    }
  } else if (!value.is_number_integer()) {
    return fail(invalid_type(value, expected));
  }
  // Reached by unsigned values above max and by negative integers: for u32, 4294967296 gives
  // "invalid value: integer `4294967296`, expected u32", while 5.0 was already refused above as a
  // wrong type.
  return fail(fmt::format("invalid value: {}, expected {}", describe_json_value(value), expected));
}

Result<std::int64_t> to_i64(Json const& value) {
  // The unsigned case comes first because is_number_integer is also true for unsigned values,
  // which must pass the range check before the cast: 9223372036854775807 fits, 9223372036854775808
  // is refused.
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(fmt::format("invalid value: {}, expected i64", describe_json_value(value)));
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  return fail(invalid_type(value, "i64"));
}

// Integers are accepted too and converted, so those beyond 2^53 may lose precision.
Result<double> to_number(Json const& value) {
  if (!value.is_number()) {
    return fail(invalid_type(value, "f64"));
  }
  return value.get<double>();
}

Result<std::vector<std::string>> to_text_list(Json const& value) {
  if (!value.is_array()) {
    return fail(invalid_type(value, "a sequence"));
  }
  std::vector<std::string> items;
  items.reserve(value.size());
  for (auto const& item : value) {
    // The first item that is not a string fails the whole list, and its reason describes that item
    // without its position.
    auto text = ORV_TRY(to_text(item));
    items.push_back(std::move(text));
  }
  return items;
}

Result<std::vector<Json>> to_json_list(Json const& value) {
  if (!value.is_array()) {
    return fail(invalid_type(value, "a sequence"));
  }
  return value.get<std::vector<Json>>();
}

}  // namespace

// Booleans, numbers and strings are shown with their value, arrays and objects by kind alone, so a
// failure text does not carry their contents.
std::string describe_json_value(Json const& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", to_compact_json(value));
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", to_compact_json(value));
    case Json::value_t::string:
      return "string " + to_compact_json(value);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "unit value";
}

std::string CommandArgs::invalid(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

// Has three outcomes: a failure when the body is raw bytes, a null pointer when the key is
// missing, or a pointer to the value, which may itself be JSON null. Callers must keep the last
// two apart.
Result<Json const*> CommandArgs::lookup_present(std::string_view key) const {
  auto const* json = std::get_if<Json>(body_);
  if (json == nullptr) {
    return fail(invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
  }
  // A JSON body that is not an object holds no keys, so required reads report a missing key and
  // optional ones answer nothing.
  if (!json->is_object()) {
    return nullptr;
  }
  auto it = json->find(key);
  return it == json->end() ? nullptr : &*it;
}

Result<Json const*> CommandArgs::lookup(std::string_view key) const {
  auto found = lookup_present(key);
  if (found && *found == nullptr) {
    return fail(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
  }
  // A present null goes on to the converter, which refuses it as a value of the wrong type.
  return found;
}

// Folds a present null into the null pointer, so read_optional has one case to test.
Result<Json const*> CommandArgs::lookup_optional(std::string_view key) const {
  auto found = lookup_present(key);
  if (found && *found != nullptr && (*found)->is_null()) {
    return nullptr;
  }
  return found;
}

std::string CommandArgs::library_reason(Json::exception const& error) {
  // The library prefixes its texts with "[json.exception.type_error.302] ".
  std::string_view text = error.what();
  // Cuts after the first "] ", so "[json.exception.type_error.302] type must be string" becomes
  // "type must be string"; a text without the prefix is kept whole.
  if (auto end = text.find("] "); text.starts_with("[json.exception.") && end != std::string_view::npos) {
    text.remove_prefix(end + 2);
  }
  return std::string(text);
}

namespace {

// The raw result must come from lookup, which never succeeds with a null pointer, since the value
// is dereferenced unchecked. A lookup failure is passed on as it is, already wrapped by invalid;
// only the converter's reason is wrapped here.
template <typename T, typename Convert>
Result<T> read_required(CommandArgs const& args, Result<Json const*> raw, std::string_view key, Convert convert) {
  Json const* const found = ORV_TRY(std::move(raw));
  auto converted = convert(*found);
  if (!converted) {
    return fail(args.invalid(key, converted.error()));
  }
  // For u32 this narrows from 64 bits without loss, as to_u32 has already refused anything above
  // kU32Max.
  return T(std::move(*converted));
}

template <typename T, typename Convert>
Result<std::optional<T>> read_optional(CommandArgs const& args, Result<Json const*> raw, std::string_view key, Convert convert) {
  Json const* const found = ORV_TRY(std::move(raw));
  if (found == nullptr) {
    return std::optional<T>();
  }
  auto converted = convert(*found);
  if (!converted) {
    return fail(args.invalid(key, converted.error()));
  }
  return std::optional<T>(T(std::move(*converted)));
}

constexpr auto kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();

auto to_u32 = [](Json const& value) { return to_unsigned(value, kU32Max, "u32"); };
auto to_u64 = [](Json const& value) { return to_unsigned(value, kU64Max, "u64"); };
// Accepts every value, JSON null included, so json fails only in the lookup.
auto to_any = [](Json const& value) -> Result<Json> { return value; };

}  // namespace

Result<std::string> CommandArgs::text(std::string_view key) const { return read_required<std::string>(*this, lookup(key), key, to_text); }
Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  return read_optional<std::string>(*this, lookup_optional(key), key, to_text);
}
Result<bool> CommandArgs::boolean(std::string_view key) const { return read_required<bool>(*this, lookup(key), key, to_boolean); }
Result<std::optional<bool>> CommandArgs::optional_boolean(std::string_view key) const {
  return read_optional<bool>(*this, lookup_optional(key), key, to_boolean);
}
Result<std::uint32_t> CommandArgs::u32(std::string_view key) const { return read_required<std::uint32_t>(*this, lookup(key), key, to_u32); }
Result<std::optional<std::uint32_t>> CommandArgs::optional_u32(std::string_view key) const {
  return read_optional<std::uint32_t>(*this, lookup_optional(key), key, to_u32);
}
Result<std::uint64_t> CommandArgs::u64(std::string_view key) const { return read_required<std::uint64_t>(*this, lookup(key), key, to_u64); }
Result<std::optional<std::uint64_t>> CommandArgs::optional_u64(std::string_view key) const {
  return read_optional<std::uint64_t>(*this, lookup_optional(key), key, to_u64);
}
Result<std::int64_t> CommandArgs::i64(std::string_view key) const { return read_required<std::int64_t>(*this, lookup(key), key, to_i64); }
Result<double> CommandArgs::number(std::string_view key) const { return read_required<double>(*this, lookup(key), key, to_number); }
Result<std::vector<std::string>> CommandArgs::text_list(std::string_view key) const {
  return read_required<std::vector<std::string>>(*this, lookup(key), key, to_text_list);
}
Result<std::optional<std::vector<std::string>>> CommandArgs::optional_text_list(std::string_view key) const {
  return read_optional<std::vector<std::string>>(*this, lookup_optional(key), key, to_text_list);
}
Result<std::optional<std::vector<Json>>> CommandArgs::optional_json_list(std::string_view key) const {
  return read_optional<std::vector<Json>>(*this, lookup_optional(key), key, to_json_list);
}
Result<std::vector<std::uint8_t>> CommandArgs::bytes(std::string_view key) const {
  auto const value = ORV_TRY(json(key));
  if (value.is_binary()) return std::vector<std::uint8_t>(value.get_binary().begin(), value.get_binary().end());
  if (!value.is_array()) {
    return fail(invalid(key, "invalid type: " + json_unexpected_text(OrderedJson(value)) + ", expected a sequence"));
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(value.size());
  for (Json const& element : value) {
    // Negatives, fractions and non-numbers fail the type test before get is called; 255 passes and
    // 256 fails. One bad element fails the whole list.
    if (!element.is_number_unsigned() || element.get<std::uint64_t>() > 255) {
      return fail(invalid(key, "invalid value: " + json_unexpected_text(OrderedJson(element)) + ", expected u8"));
    }
    bytes.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
  }
  return bytes;
}

Result<Json> CommandArgs::json(std::string_view key) const { return read_required<Json>(*this, lookup(key), key, to_any); }
Result<std::optional<Json>> CommandArgs::optional_json(std::string_view key) const {
  return read_optional<Json>(*this, lookup_optional(key), key, to_any);
}

}  // namespace orv
