#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace orv {

// Reading a fixed record from a parsed JSON value, the way the records of this folder have always been read:
// an object whose members are all required (other members are skipped), or an array of exactly the values in
// field order. Failure texts follow the JSON reader's wording ("missing field `id`", "invalid type: string
// \"x\", expected u64", "invalid length 3, expected struct GoalState with 11 elements").
class RecordFields {
 public:
  // `fields` are the JSON keys in field order; they must outlive the reader.
  static Result<RecordFields> open(Json const& value, std::string_view record, std::span<std::string_view const> fields);

  // The value of field `index` (in the order given to open).
  Json const& operator[](std::size_t index) const { return *values_[index]; }

 private:
  std::vector<Json const*> values_;
};

Result<std::string> read_text_field(Json const& value);
Result<bool> read_bool_field(Json const& value);
// JSON integers 0..2^64-1 only: negatives, fractions and larger numbers fail.
Result<std::uint64_t> read_u64_field(Json const& value);
Result<std::uint8_t> read_u8_field(Json const& value);

}  // namespace orv
