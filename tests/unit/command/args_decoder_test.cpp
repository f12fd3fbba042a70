/*
 * Checks that decode_args fills a plain struct from a command body, choosing the reader for each
 * key by the type of the member it is bound to. One struct with a member of every supported kind
 * is decoded from a valid body, from that body with one patch per case, and from a byte body. The
 * failure texts are compared whole, so a change of wording in the readers shows up here.
 */
#include "command/args_decoder.h"

#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace orv {
namespace {

// One field of every reader the decoder picks by member type.
struct Everything {
  std::string text;
  std::optional<std::string> note;
  bool flag = false;
  std::optional<bool> maybe;
  std::uint32_t small = 0;
  std::optional<std::uint32_t> limit;
  std::uint64_t big = 0;
  std::optional<std::uint64_t> size;
  std::int64_t offset = 0;
  double ratio = 0;
  std::vector<std::string> names;
  std::optional<std::vector<std::string>> tags;
  // A plain Json member is required like the other plain ones: a body without the key fails
  // instead of giving a null.
  Json payload;
  std::optional<Json> extra;
  std::optional<std::vector<Json>> items;
  // No reader is made for this type alone; it takes the generic JSON conversion, which is why its
  // failure text below has a different style from the others.
  std::map<std::string, int> counts;
};

// The order of the arg entries is the order of reading, and it decides which key is reported when
// several are bad. FailureTextsTable and the byte body test both rely on text coming first.
Result<Everything> decode_everything(CommandArgs const& args) {
  return decode_args(args, arg("text", &Everything::text), arg("note", &Everything::note), arg("flag", &Everything::flag),
                     arg("maybe", &Everything::maybe), arg("small", &Everything::small), arg("limit", &Everything::limit),
                     arg("big", &Everything::big), arg("size", &Everything::size), arg("offset", &Everything::offset),
                     arg("ratio", &Everything::ratio), arg("names", &Everything::names), arg("tags", &Everything::tags),
                     arg("payload", &Everything::payload), arg("extra", &Everything::extra), arg("items", &Everything::items),
                     arg("counts", &Everything::counts));
}

// Holds the required keys only. All seven optional ones are left out, so this body also serves to
// show that they decode to empty.
Json valid_body() {
  return Json::parse(R"({"text":"t","flag":true,"small":1,"big":2,"offset":-3,"ratio":0.5,"names":["a"],
                         "payload":{"k":1},"counts":{"a":1}})");
}

std::string invalid_decoded(std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `demo_command`: {}", key, reason);
}

TEST(ArgsDecoder, DecodesEveryReaderAndLeavesMissingOptionalsEmpty) {
  CommandBody body = valid_body();
  auto decoded = decode_everything(CommandArgs("demo_command", body));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->text, "t");
  EXPECT_TRUE(decoded->flag);
  EXPECT_EQ(decoded->offset, -3);
  EXPECT_EQ(decoded->names, std::vector<std::string>{"a"});
  EXPECT_EQ(decoded->payload, Json::parse(R"({"k":1})"));
  EXPECT_EQ(decoded->counts.at("a"), 1);
  EXPECT_FALSE(decoded->note || decoded->maybe || decoded->limit || decoded->size || decoded->tags || decoded->extra || decoded->items);
}

// Every failure is exactly the text of the CommandArgs reader for that key, and the first bad key in field
// order wins.
TEST(ArgsDecoder, FailureTextsTable) {
  struct Case {
    std::string_view patch;  // merged into the valid body; a null value removes the key
    std::string expected;
  };
  // The command name appears twice in this text, once from the outer wrapper and once from the
  // reader's own reason.
  auto missing = [](std::string_view key) { return invalid_decoded(key, fmt::format("command demo_command missing required key {}", key)); };
  // The numeric cases sit just past the limits: 4294967296 is one more than the largest u32, and
  // 9223372036854775808 is one more than the largest i64. A whole number out of range is an
  // invalid value, while a fraction is an invalid type.
  Case const cases[] = {
      {R"({"text":null})", missing("text")},
      {R"({"text":5})", invalid_decoded("text", "invalid type: integer `5`, expected a string")},
      {R"({"note":true})", invalid_decoded("note", "invalid type: boolean `true`, expected a string")},
      {R"({"flag":"yes"})", invalid_decoded("flag", "invalid type: string \"yes\", expected a boolean")},
      {R"({"maybe":1})", invalid_decoded("maybe", "invalid type: integer `1`, expected a boolean")},
      {R"({"small":4294967296})", invalid_decoded("small", "invalid value: integer `4294967296`, expected u32")},
      {R"({"small":-1})", invalid_decoded("small", "invalid value: integer `-1`, expected u32")},
      {R"({"limit":1.5})", invalid_decoded("limit", "invalid type: floating point `1.5`, expected u32")},
      {R"({"big":"2"})", invalid_decoded("big", "invalid type: string \"2\", expected u64")},
      {R"({"size":[]})", invalid_decoded("size", "invalid type: sequence, expected u64")},
      {R"({"offset":9223372036854775808})", invalid_decoded("offset", "invalid value: integer `9223372036854775808`, expected i64")},
      {R"({"ratio":"x"})", invalid_decoded("ratio", "invalid type: string \"x\", expected f64")},
      {R"({"names":[1]})", invalid_decoded("names", "invalid type: integer `1`, expected a string")},
      {R"({"tags":{}})", invalid_decoded("tags", "invalid type: map, expected a sequence")},
      {R"({"payload":null})", missing("payload")},
      {R"({"items":"x"})", invalid_decoded("items", "invalid type: string \"x\", expected a sequence")},
      {R"({"counts":[1]})", invalid_decoded("counts", "type must be object, but is array")},
      // Two bad keys: the earlier field is reported.
      {R"({"flag":1,"text":2})", invalid_decoded("text", "invalid type: integer `2`, expected a string")},
  };
  for (auto const& c : cases) {
    Json json = valid_body();
    // A merge patch deletes a key whose value is null, so these cases can show a missing key but
    // not one that is present and null. Arrays and scalars replace the old value whole, which lets
    // each patch spoil just the keys it names.
    json.merge_patch(Json::parse(c.patch));
    CommandBody body = json;
    auto decoded = decode_everything(CommandArgs("demo_command", body));
    ASSERT_FALSE(decoded) << c.patch;
    EXPECT_EQ(decoded.error(), c.expected) << c.patch;
  }
}

// A byte body has no keys at all, so decoding stops at text, the first entry, and the reason names
// the payload kind instead of a missing key.
TEST(ArgsDecoder, BytesBodyFailsAtTheFirstField) {
  CommandBody body = std::vector<std::uint8_t>{1, 2};
  auto decoded = decode_everything(CommandArgs("demo_command", body));
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(),
            invalid_decoded("text", "command demo_command expected a value for key text but the IPC call used a bytes payload"));
}

}  // namespace
}  // namespace orv
