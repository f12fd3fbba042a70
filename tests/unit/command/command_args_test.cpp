/*
 * Runs the single-key readers of CommandArgs through one table of bodies, reads and expected
 * results. Since the readers return different types, each is wrapped in a Read that turns its
 * value into JSON and passes a failure text on unchanged. The loop then needs only one comparison
 * for successes and failures alike. A last test covers direct access to a byte body.
 */
#include "command/command_args.h"

#include <functional>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace orv {
namespace {

// Each read answers its value as JSON (nothing as null), or the failure text.
using Read = std::function<Result<Json>(CommandArgs const&)>;

template <typename T>
Result<Json> as_json(Result<T> value) {
  if (!value) {
    return fail(value.error());
  }
  // The value keeps its number kind, so a u32 becomes an unsigned JSON number. It still equals a
  // signed literal such as Json(0) in the table, because JSON numbers compare by value.
  return Json(*value);
}

// Overload resolution prefers this more specialized template for a Result of an optional. An empty
// optional becomes JSON null, so in the table a missing key and a null one both show as
// Json(nullptr).
template <typename T>
Result<Json> as_json(Result<std::optional<T>> value) {
  if (!value) {
    return fail(value.error());
  }
  return *value ? Json(**value) : Json(nullptr);
}

// The key is captured by value because the returned closure is stored in the table and runs after
// this function's parameter is gone.
Read text(std::string key) { return [key](CommandArgs const& a) { return as_json(a.text(key)); }; }
Read optional_text(std::string key) { return [key](CommandArgs const& a) { return as_json(a.optional_text(key)); }; }
Read boolean(std::string key) { return [key](CommandArgs const& a) { return as_json(a.boolean(key)); }; }
Read u32(std::string key) { return [key](CommandArgs const& a) { return as_json(a.u32(key)); }; }
Read optional_u32(std::string key) { return [key](CommandArgs const& a) { return as_json(a.optional_u32(key)); }; }
Read u64(std::string key) { return [key](CommandArgs const& a) { return as_json(a.u64(key)); }; }
Read i64(std::string key) { return [key](CommandArgs const& a) { return as_json(a.i64(key)); }; }
Read text_list(std::string key) { return [key](CommandArgs const& a) { return as_json(a.text_list(key)); }; }
// This reader already returns a Result<Json>, so its outcome needs no conversion.
Read json(std::string key) { return [key](CommandArgs const& a) { return a.json(key); }; }
Read optional_json(std::string key) { return [key](CommandArgs const& a) { return as_json(a.optional_json(key)); }; }
// Goes through the generic value reader, which stands for the types without a named reader. Its
// failure reasons carry the JSON library's wording, such as "type must be number, but is string".
Read int_map(std::string key) { return [key](CommandArgs const& a) { return as_json(a.value<std::map<std::string, int>>(key)); }; }

struct Case {
  std::string_view body;  // JSON text; "bytes" stands for a raw byte body
  Read read;
  // Used only to label a failed check; the key that is really read sits inside the read closure,
  // so the two must be kept the same.
  std::string_view key;
  // Either the value as JSON or the full failure text; a case passes only if both the kind of
  // outcome and its content match.
  Result<Json> expected;
};

std::string invalid(std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `demo_command`: {}", key, reason);
}

TEST(CommandArgs, DecodingTable) {
  // A body that is JSON but not an object, such as null or [1], also gives this text, as if it
  // were an object without the key.
  auto missing = [](std::string_view key) { return invalid(key, fmt::format("command demo_command missing required key {}", key)); };
  // Optional readers give this failure too: a byte body is the wrong kind of call, not an absent
  // value.
  auto bytes = [](std::string_view key) {
    return invalid(key, fmt::format("command demo_command expected a value for key {} but the IPC call used a bytes payload", key));
  };
  auto type = [](std::string_view key, std::string_view reason) { return invalid(key, reason); };

  // Null is treated by reader: text rejects it as a wrong type, the optional readers answer
  // nothing, and json returns it as a value. Numbers are not converted between kinds, so 5.0 and
  // "5" both fail for u32 although their value would fit. Range limits are tested on both sides:
  // 4294967295 passes and 4294967296 fails.
  Case const cases[] = {
      // text
      {R"({"destination":"a.txt","other":1})", text("destination"), "destination", Json("a.txt")},
      {R"({})", text("destination"), "destination", fail(missing("destination"))},
      {R"({"Destination":"a"})", text("destination"), "destination", fail(missing("destination"))},
      {R"({"destination":null})", text("destination"), "destination", fail(type("destination", "invalid type: null, expected a string"))},
      {R"({"destination":5})", text("destination"), "destination", fail(type("destination", "invalid type: integer `5`, expected a string"))},
      {R"(null)", text("destination"), "destination", fail(missing("destination"))},
      {R"([1])", text("destination"), "destination", fail(missing("destination"))},
      {"bytes", text("destination"), "destination", fail(bytes("destination"))},
      // optional text
      {R"({})", optional_text("callId"), "callId", Json(nullptr)},
      {R"({"callId":null})", optional_text("callId"), "callId", Json(nullptr)},
      {R"({"callId":"c1"})", optional_text("callId"), "callId", Json("c1")},
      {R"({"callId":[]})", optional_text("callId"), "callId", fail(type("callId", "invalid type: sequence, expected a string"))},
      {"bytes", optional_text("callId"), "callId", fail(bytes("callId"))},
      // boolean
      {R"({"confirmed":true})", boolean("confirmed"), "confirmed", Json(true)},
      {R"({"confirmed":"true"})", boolean("confirmed"), "confirmed", fail(type("confirmed", R"(invalid type: string "true", expected a boolean)"))},
      {R"({"confirmed":1})", boolean("confirmed"), "confirmed", fail(type("confirmed", "invalid type: integer `1`, expected a boolean"))},
      // unsigned numbers
      {R"({"n":0})", u32("n"), "n", Json(0)},
      {R"({"n":4294967295})", u32("n"), "n", Json(4294967295u)},
      {R"({"n":4294967296})", u32("n"), "n", fail(type("n", "invalid value: integer `4294967296`, expected u32"))},
      {R"({"n":-1})", u32("n"), "n", fail(type("n", "invalid value: integer `-1`, expected u32"))},
      {R"({"n":1.5})", u32("n"), "n", fail(type("n", "invalid type: floating point `1.5`, expected u32"))},
      {R"({"n":5.0})", u32("n"), "n", fail(type("n", "invalid type: floating point `5.0`, expected u32"))},
      {R"({"n":"5"})", u32("n"), "n", fail(type("n", R"(invalid type: string "5", expected u32)"))},
      {R"({"n":null})", optional_u32("n"), "n", Json(nullptr)},
      {R"({"n":-3})", optional_u32("n"), "n", fail(type("n", "invalid value: integer `-3`, expected u32"))},
      {R"({"n":18446744073709551615})", u64("n"), "n", Json(18446744073709551615u)},
      {R"({"n":-1})", u64("n"), "n", fail(type("n", "invalid value: integer `-1`, expected u64"))},
      {R"({"n":-9})", i64("n"), "n", Json(-9)},
      {R"({"n":9223372036854775808})", i64("n"), "n", fail(type("n", "invalid value: integer `9223372036854775808`, expected i64"))},
      // lists
      {R"({"names":["a","b"]})", text_list("names"), "names", Json({"a", "b"})},
      {R"({"names":[]})", text_list("names"), "names", Json::array()},
      {R"({"names":["a",1]})", text_list("names"), "names", fail(type("names", "invalid type: integer `1`, expected a string"))},
      {R"({"names":"a"})", text_list("names"), "names", fail(type("names", R"(invalid type: string "a", expected a sequence)"))},
      {R"({"names":{}})", text_list("names"), "names", fail(type("names", "invalid type: map, expected a sequence"))},
      // JSON values and records
      {R"({"config":null})", json("config"), "config", Json(nullptr)},
      {R"({"config":{"a":[1]}})", json("config"), "config", Json::parse(R"({"a":[1]})")},
      {R"({})", json("config"), "config", fail(missing("config"))},
      {"bytes", json("config"), "config", fail(bytes("config"))},
      {R"({"config":null})", optional_json("config"), "config", Json(nullptr)},
      {R"({"m":{"a":1}})", int_map("m"), "m", Json::parse(R"({"a":1})")},
      {R"({"m":{"a":"x"}})", int_map("m"), "m", fail(type("m", "type must be number, but is string"))},
  };
  for (auto const& c : cases) {
    // The word bytes is not valid JSON, so it has to be caught before the parse. The three byte
    // values do not matter, since the readers in the table fail on the payload kind.
    CommandBody body = c.body == "bytes" ? CommandBody(std::vector<std::uint8_t>{1, 2, 3}) : CommandBody(Json::parse(c.body));
    CommandArgs args("demo_command", body);
    EXPECT_EQ(c.read(args), c.expected) << c.body << " key " << c.key;
  }
}

TEST(CommandArgs, BytesBodyIsAvailableToCommandsThatReadIt) {
  CommandBody body(std::vector<std::uint8_t>{7, 8});
  CommandArgs args("demo_command", body);
  // The assertion ends the test on a null pointer, so the next line can dereference it.
  ASSERT_NE(args.bytes_body(), nullptr);
  EXPECT_EQ(*args.bytes_body(), (std::vector<std::uint8_t>{7, 8}));
  CommandBody json_body(Json::object());
  // A null pointer is how a command tells a JSON body from a byte body, even when the JSON is an
  // empty object.
  EXPECT_EQ(CommandArgs("demo_command", json_body).bytes_body(), nullptr);
}

}  // namespace
}  // namespace orv
