/*
 * Lines up pointers to a record's JSON values in field order, so that the array and object forms
 * are read alike by index afterwards. The typed readers then turn one such value into a C++ value
 * or a failure text. The pointers lead into the value given to open, which must stay alive and
 * unchanged while the reader is in use.
 */
#include "workspace/record_fields.h"

#include <fmt/format.h>

namespace orv {

Result<RecordFields> RecordFields::open(Json const& value, std::string_view record,
                                        std::span<std::string_view const> fields) {
  RecordFields reader;
  reader.values_.reserve(fields.size());
  if (value.is_array()) {
    if (value.size() != fields.size()) {
      return fail(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), record,
                              fields.size()));
    }
    for (auto const& element : value) reader.values_.push_back(&element);
    return reader;
  }
  if (!value.is_object()) {
    return fail(fmt::format("invalid type: {}, expected struct {}", json_unexpected_text(value), record));
  }
  // Walking the wanted names, not the object's members, makes the member order irrelevant and
  // reports the first missing field in field order.
  for (auto const field : fields) {
    auto const found = value.find(field);
    if (found == value.end()) return fail(fmt::format("missing field `{}`", field));
    reader.values_.push_back(&*found);
  }
  return reader;
}

Result<std::string> read_text_field(Json const& value) {
  if (!value.is_string()) return fail(fmt::format("invalid type: {}, expected a string", json_unexpected_text(value)));
  return value.get<std::string>();
}

Result<bool> read_bool_field(Json const& value) {
  if (!value.is_boolean()) return fail(fmt::format("invalid type: {}, expected a boolean", json_unexpected_text(value)));
  return value.get<bool>();
}

namespace {

Result<std::uint64_t> read_unsigned(Json const& value, std::uint64_t max, std::string_view type) {
  // The unsigned test must come first: is_number_integer also holds for unsigned numbers, and one
  // above INT64_MAX would not fit the int64_t below.
  if (value.is_number_unsigned()) {
    auto const number = value.get<std::uint64_t>();
    if (number > max) return fail(fmt::format("invalid value: integer `{}`, expected {}", number, type));
    return number;
  }
  if (value.is_number_integer()) {
    auto const number = value.get<std::int64_t>();
    if (number < 0) return fail(fmt::format("invalid value: integer `{}`, expected {}", number, type));
    if (static_cast<std::uint64_t>(number) > max) {
      return fail(fmt::format("invalid value: integer `{}`, expected {}", number, type));
    }
    return static_cast<std::uint64_t>(number);
  }
  return fail(fmt::format("invalid type: {}, expected {}", json_unexpected_text(value), type));
}

}  // namespace

Result<std::uint64_t> read_u64_field(Json const& value) { return read_unsigned(value, UINT64_MAX, "u64"); }

Result<std::uint8_t> read_u8_field(Json const& value) {
  auto number = ORV_TRY(read_unsigned(value, 0xFF, "u8"));
  // The cast cannot lose bits, as the range was checked: 255 passes and 256 has already failed.
  return static_cast<std::uint8_t>(number);
}

}  // namespace orv
