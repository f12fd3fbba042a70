/*
 * Pins down how answers of the account service are read and judged: parsing a body, telling
 * success from failure, finding a field at any depth, and recognising a refused access token. Most
 * tests walk a table of small JSON texts with the expected result beside each. The field search
 * matters to the others, since error texts and token codes are expected to follow its order of
 * precedence.
 */
#include "account_service/api_response.h"

#include <cmath>

#include <gtest/gtest.h>

namespace orv {
namespace {

constexpr std::string_view kLabel = "积分查询";

Json json(std::string_view text) { return Json::parse(text); }

// A depth of 3 gives "[[[]]]". It serves to test the nesting limit, which lies between 127 and
// 128.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ReadApiJson, AnySingleDocumentReadsWhateverTheStatus) {
  // Neither the status 500 nor the white space around the document matters, and objects compare
  // equal whatever the order of their members.
  auto const read = read_api_json(500, std::string(" \r\n{\"b\":1,\"a\":[true,null]}\t"), kLabel).value();
  EXPECT_EQ(read.status, 500);
  EXPECT_EQ(read.value, json(R"({"a":[true,null],"b":1})"));
  EXPECT_EQ(read_api_json(200, std::string("\"text\""), kLabel).value().value, "text");
  // Of two members with the same name the last one wins.
  EXPECT_EQ(read_api_json(200, std::string(R"({"a":1,"a":2})"), kLabel).value().value, json(R"({"a":2})"));
  EXPECT_TRUE(read_api_json(200, nested(127), kLabel));

  std::string const unrecognised = "积分查询服务暂时返回了无法识别的数据，请稍后重试";
  // In order: nothing at all, no JSON, two documents, text after the document, a byte that is not
  // valid UTF-8, one level too deep, and a form feed, which JSON does not count as white space.
  for (std::string const& body : {std::string(""), std::string("<html>Bad Gateway</html>"), std::string("{} {}"),
                                 std::string("{\"a\":1} x"), std::string("\"\xff\""), nested(128),
                                 std::string("\f{}")}) {
    auto const read = read_api_json(204, body, kLabel);
    ASSERT_FALSE(read) << body;
    EXPECT_EQ(read.error(), unrecognised) << body;
  }
  // A body that could not be received has its own message, distinct from one that arrived but
  // could not be parsed.
  EXPECT_EQ(read_api_json(200, fail("connection reset by peer"), kLabel).error(), "积分查询响应读取失败，请稍后重试");
  EXPECT_EQ(api_network_error(kLabel), "积分查询网络异常，请稍后重试");
}

TEST(CheckApiEnvelope, DecidesByStatusAndSuccessAndPhrasesTheFailure) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::optional<std::string> error;  // none: the whole value comes back
  };
  // Success needs a status from 200 to 299, with 199 and 300 as the outer edges, and no success
  // field that is the boolean false; the text "false" and the number 0 do not count as failure.
  // The message is trimmed and may be a number. A field that is found but gives no text, such as a
  // blank message or an error object, ends the search, and the label with the status is used.
  std::vector<Case> const cases = {
      {200, R"({"data":{"points":5}})", std::nullopt},
      {201, R"({"success":true,"message":"ignored"})", std::nullopt},
      {200, R"({"success":"false"})", std::nullopt},
      {200, R"({"success":0})", std::nullopt},
      {299, R"([1,2])", std::nullopt},
      {200, R"({"success":false})", "积分查询失败（HTTP 200）"},
      {200, R"({"data":{"success":false},"message":" 余额不足 "})", "余额不足"},
      {200, R"({"data":{"success":false}})", "积分查询失败（HTTP 200）"},
      {300, R"({"data":1})", "积分查询失败（HTTP 300）"},
      {400, R"({"error":{"message":"nested"}})", "积分查询失败（HTTP 400）"},
      {400, R"({"message":"  ","error":"bad request"})", "积分查询失败（HTTP 400）"},
      {400, R"({"error":"bad request"})", "bad request"},
      {500, R"({"message":42})", "42"},
      {500, R"({"message":2.50})", "2.5"},
      {502, R"([{"message":"from the first element"},{"message":"second"}])", "from the first element"},
      {199, R"({"success":true})", "积分查询失败（HTTP 199）"},
  };
  for (auto const& c : cases) {
    auto const value = json(c.body);
    auto const checked = check_api_envelope(c.status, value, kLabel);
    if (c.error) {
      ASSERT_FALSE(checked) << c.body;
      EXPECT_EQ(checked.error(), *c.error) << c.body;
    } else {
      ASSERT_TRUE(checked) << c.body;
      EXPECT_EQ(*checked, value);
    }
  }
}

TEST(FindJsonField, OuterNamesWinThenMembersInByteOrderDepthFirst) {
  auto const value = json(R"({
    "z": {"token": "from z"},
    "b": {"deep": {"token": "from b.deep"}},
    "a": [{"other": 1}, {"token": null}],
    "B": {"token": "from B"}
  })");
  // "B" < "a" < "b" < "z" in byte order; a null found is still a hit.
  EXPECT_EQ(*find_json_field(value, {"token"}), "from B");
  // The first element has no such member, so the search moves on to the second. The result points
  // to a JSON null and is not a null pointer.
  EXPECT_EQ(*find_json_field(value["a"], {"token"}), nullptr);
  EXPECT_EQ(*find_json_field(value["b"], {"token"}), "from b.deep");
  // With both names on one level, the order of the list decides.
  EXPECT_EQ(*find_json_field(json(R"({"error":1,"message":2})"), {"message", "error"}), 2);
  // The outer error beats the nested message although message is listed first: a level is checked
  // for all names before the search goes deeper.
  EXPECT_EQ(*find_json_field(json(R"({"x":{"message":1},"error":2})"), {"message", "error"}), 2);
  EXPECT_EQ(find_json_field(json(R"({"a":[1,"x"]})"), {"b"}), nullptr);
  EXPECT_EQ(find_json_field(json("7"), {"b"}), nullptr);
}

TEST(JsonTextField, TrimsTextsAndPrintsNumbersInTheirLayout) {
  struct Case {
    std::string member;
    std::optional<std::string> text;
  };
  // Trimming covers the ideographic and no-break spaces too. Integers stay exact up to
  // 18446744073709551615; one more becomes a double and prints as 1.8446744073709552e+19. Whole
  // doubles keep their ".0", and the exponent form starts at 1e16 and below 0.00001.
  std::vector<Case> const cases = {
      {R"("\u3000 hello\u00a0")", "hello"},
      {R"("  ")", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(true)", std::nullopt},
      {R"({"v":"inner"})", std::nullopt},
      {R"(42)", "42"},
      {R"(-7)", "-7"},
      {R"(18446744073709551615)", "18446744073709551615"},
      {R"(18446744073709551616)", "1.8446744073709552e+19"},
      {R"(2.0)", "2.0"},
      {R"(2.50)", "2.5"},
      {R"(-0.25)", "-0.25"},
      {R"(1e16)", "1e+16"},
      {R"(1.5e20)", "1.5e+20"},
      {R"(1e-6)", "1e-6"},
      {R"(1.5e-7)", "1.5e-7"},
      {R"(0.00001)", "0.00001"},
      {R"(1e15)", "1000000000000000.0"},
      {R"(123456.789)", "123456.789"},
      {R"(0.1)", "0.1"},
      {R"(0.0)", "0.0"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(json_text_field(json(R"({"v":)" + c.member + "}"), {"v"}), c.text) << c.member;
  }
  // The first listed name found decides, even when its value gives no text.
  EXPECT_EQ(json_text_field(json(R"({"message":" ","error":"e"})"), {"message", "error"}), std::nullopt);
  EXPECT_EQ(json_text_field(json(R"({"error":"e"})"), {"message", "error"}), "e");
}

TEST(JsonNumberField, NumbersAndWholeFloatTexts) {
  struct Case {
    std::string member;
    std::optional<double> number;
  };
  // A text must be a number from end to end: signs, exponents, a bare leading or trailing point
  // and infinity in any case pass, while hex, a comma or an unfinished exponent do not. Unlike
  // json_text_field, spaces around the number are not trimmed.
  std::vector<Case> const cases = {
      {"12", 12.0},       {"-3.5", -3.5},          {R"("12.5")", 12.5},   {R"("+4")", 4.0},
      {R"("1e3")", 1000}, {R"(".5")", 0.5},        {R"("5.")", 5.0},      {R"("-INF")", -INFINITY},
      {R"("Infinity")", INFINITY},                 {R"(" 12")", std::nullopt}, {R"("12 ")", std::nullopt},
      {R"("0x10")", std::nullopt},                 {R"("1e")", std::nullopt},  {R"(".")", std::nullopt},
      {R"("")", std::nullopt},                     {R"("1,5")", std::nullopt}, {"true", std::nullopt},
      {"null", std::nullopt},                      {"[1]", std::nullopt},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(json_number_field(json(R"({"v":)" + c.member + "}"), {"v"}), c.number) << c.member;
  }
  // NaN is unequal to itself, so it cannot stand in the table and is checked separately.
  auto const not_a_number = json_number_field(json(R"({"v":"nan"})"), {"v"});
  ASSERT_TRUE(not_a_number);
  EXPECT_TRUE(std::isnan(*not_a_number));
}

TEST(AccessTokenRejected, StatusOrExactCode) {
  struct Case {
    std::uint16_t status;
    std::string body;
    bool rejected;
  };
  // A 401 is enough without any code. With other statuses the trimmed code must match exactly,
  // case included, and may be nested. In the last row code is found first and holds "other", so
  // errorCode is not consulted.
  std::vector<Case> const cases = {
      {401, "{}", true},
      {200, R"({"code":"access_token_expired"})", true},
      {400, R"({"errorCode":" invalid_access_token "})", true},
      {400, R"({"data":{"error_code":"invalid_access_token"}})", true},
      {400, R"({"code":"ACCESS_TOKEN_EXPIRED"})", false},
      {403, R"({"message":"forbidden"})", false},
      {400, R"({"code":"other","errorCode":"access_token_expired"})", false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(is_access_token_rejected(c.status, json(c.body)), c.rejected) << c.body;
  }
}

}  // namespace
}  // namespace orv
