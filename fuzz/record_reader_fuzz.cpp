// The pull reader of records: skipping a value accepts what the strict reader accepts (see
// strict_reader_agrees_with_record for the two differences), reading every value accepts nothing it refuses,
// and the string and number writers read back to what they wrote.
#include <cmath>
#include <cstring>

#include "support/json_record_reader.h"
#include "fuzz_support.h"
#include "support/json.h"

namespace {

// Reads every value the way a record does: containers key by key and element by element, scalars by kind.
bool walk(orv::JsonRecordReader& reader, int depth) {
  auto const start = reader.peek_value_start();
  if (!start) return reader.skip_value();
  if (depth > 8) return reader.skip_value();
  if (*start == '{') {
    if (!reader.begin_object()) return false;
    for (bool first = true;; first = false) {
      auto key = reader.next_key(first);
      if (!key) return !reader.failed();
      if (!walk(reader, depth + 1)) return false;
    }
  }
  if (*start == '[') {
    if (!reader.begin_array()) return false;
    for (bool first = true; reader.next_element(first); first = false) {
      if (!walk(reader, depth + 1)) return false;
    }
    return !reader.failed();
  }
  bool ok = false;
  if (*start == '"' || *start == 'n') {
    (void)reader.read_optional_string("a string", ok);
    if (ok) return true;
    return false;
  }
  if (*start == '-' || (*start >= '0' && *start <= '9')) {
    (void)reader.read_optional_number("f64", ok);
    return ok;
  }
  return reader.skip_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace orv;
  std::string_view const text = fuzz::as_text(data, size);
  // The reader works inside a record, whose own container is the first level of nesting: the text is read
  // as the elements of an array.
  std::string const record = "[" + std::string(text) + "]";
  auto const strict_record = parse_json(record, JsonReadOptions{.max_depth = 128, .allow_duplicate_keys = true});
  JsonRecordReader skipping(record);
  bool skipped = skipping.begin_array();
  for (bool first = true; skipped && skipping.next_element(first); first = false) skipped = skipping.skip_value();
  skipped = skipped && !skipping.failed() && skipping.finish();
  ORV_FUZZ_CHECK(skipped != skipping.failed());
  if (strict_record) ORV_FUZZ_CHECK(skipped);
  if (skipped) ORV_FUZZ_CHECK(fuzz::strict_reader_agrees_with_record(record));

  // Reading field by field nests as deep as the text does, with no limit of its own before the skipped depth.
  JsonRecordReader walking(text);
  bool const walked = walk(walking, 0) && walking.finish();
  ORV_FUZZ_CHECK(walked != walking.failed());
  if (walked) {
    auto const strict = parse_json(text, JsonReadOptions{.max_depth = 128, .allow_duplicate_keys = true});
    ORV_FUZZ_CHECK(strict || strict.error().starts_with("recursion limit exceeded") ||
                   fuzz::strict_reader_agrees_with_record(text));
  }

  // The writers: any bytes as a JSON string literal, any double of the input as its shortest text.
  auto const literal = parse_json(json_string_literal(text));
  if (literal) ORV_FUZZ_CHECK(literal->get<std::string>() == text);
  if (size >= sizeof(double)) {
    double value = 0;
    std::memcpy(&value, data, sizeof value);
    if (std::isfinite(value)) {
      std::string const printed = json_double_text(value);
      ORV_FUZZ_CHECK(parse_decimal_double(printed) == value);
      auto const read = parse_json(printed);
      ORV_FUZZ_CHECK(read.has_value() && read->is_number_float() && read->get<double>() == value);
    }
  }
  return 0;
}
