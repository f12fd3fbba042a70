#pragma once

// Helpers shared by the fuzz targets: a failed invariant aborts (the fuzzer saves the input, the replay test
// fails), and inputs can be cut into the arbitrary chunks a network read hands over.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "support/json.h"

namespace orv::fuzz {

inline std::string_view as_text(std::uint8_t const* data, std::size_t size) {
  return {reinterpret_cast<char const*>(data), size};
}

// Splits `text` into pieces of 1..64 bytes whose lengths follow from `seed`: the same input always gives the
// same cuts, and the fuzzer reaches other cuts by changing the seed byte.
inline std::vector<std::string_view> chunks_of(std::string_view text, std::uint8_t seed) {
  std::vector<std::string_view> chunks;
  std::uint32_t state = 0x9E3779B9u ^ seed;
  while (!text.empty()) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    std::size_t const length = std::min<std::size_t>(text.size(), 1 + state % 64);
    chunks.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return chunks;
}

// Whether the strict reader accepts a text that a record reader accepted. Records leave repeated keys to
// their own checks, and skipping an unknown member checks a number's grammar but not its range (as the
// records' reader always has), so "number out of range" is the one refusal allowed.
inline bool strict_reader_agrees_with_record(std::string_view text) {
  auto const strict = parse_json(text, JsonReadOptions{.max_depth = 128, .allow_duplicate_keys = true});
  return strict.has_value() || strict.error().starts_with("number out of range at ");
}

}  // namespace orv::fuzz
