#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>

#include "support/json.h"

namespace orv {

// Lookups in replies of the model gateway: a missing value, or one of another JSON type, is absent.

// The member `key` of an object, or null when `value` is not an object or has no such member.
inline Json const* reply_member(Json const& value, std::string_view key) {
  if (!value.is_object()) {
    return nullptr;
  }
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The value at a path of object members (a JSON pointer of member names), or null.
inline Json const* reply_path(Json const& value, std::initializer_list<std::string_view> keys) {
  Json const* at = &value;
  for (auto key : keys) {
    at = reply_member(*at, key);
    if (at == nullptr) {
      return nullptr;
    }
  }
  return at;
}

inline std::optional<std::string_view> reply_string(Json const* value) {
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  return std::string_view(value->get_ref<std::string const&>());
}

// A copy of the value, or JSON null when it is absent.
inline Json reply_value_or_null(Json const* value) { return value == nullptr ? Json(nullptr) : *value; }

}  // namespace orv
